// The OpenIGTLink image source: a client that connects to a sender (PlusServer, a scanner's
// bridge, a planning station) while the frame stream is received, and shows its IMAGE
// messages. The automation control keeps the scanner state like the simulated scanner's; it
// never changes the sender.
//
// Settings read from the environment:
//   QUILLON_IGTL_HOST    the sender's host name or address (default 127.0.0.1)
//   QUILLON_IGTL_PORT    its port (default 18944)
//   QUILLON_IGTL_DEVICE  only IMAGE messages of this device name are shown (default empty: any)
//   QUILLON_IGTL_TIMEOUT seconds without a complete message before the connection is dropped
//                        and tried again (default 3)
#pragma once

#include "sources/SourceDevice.h"

#include <netdb.h>

#include <memory>

std::shared_ptr<SourceDevice> MakeOpenIgtlSource();

// The name lookup the source calls (getaddrinfo's form); tests put a slow one in its place,
// nullptr restores getaddrinfo. Takes effect for the lookups started afterwards.
typedef int (*OpenIgtlLookup)(const char* host, const char* service, const addrinfo* hints, addrinfo** found);
void SetOpenIgtlLookupForTesting(OpenIgtlLookup lookup);
