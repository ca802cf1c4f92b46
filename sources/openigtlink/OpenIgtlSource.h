// The OpenIGTLink image source: a client that connects to a sender (PlusServer, a scanner's
// bridge, a planning station) while the frame stream is received, and shows its IMAGE
// messages. The automation control keeps the scanner state like the simulated scanner's; it
// never changes the sender.
//
// Settings read from the environment:
//   QUILLON_IGTL_HOST    the sender's host name or address (default 127.0.0.1)
//   QUILLON_IGTL_PORT    its port (default 18944)
//   QUILLON_IGTL_DEVICE  only IMAGE messages of this device name are shown (default empty: any)
#pragma once

#include "sources/SourceDevice.h"

#include <memory>

std::shared_ptr<SourceDevice> MakeOpenIgtlSource();
