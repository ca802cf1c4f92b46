// A client of the viewer's OpenIGTLink server built on Debian's OpenIGTLink library (1.11): it
// connects with igtl::ClientSocket, reads each message's header and body, and unpacks IMAGE,
// POINT, STATUS and RTS_ bodies with the library (CRC checked on request). The library has no
// classes for STT_ / STP_ / RTS_ of images: those are written and read here by hand, with the
// library's CRC.
#pragma once

#include <igtlClientSocket.h>
#include <igtlImageMessage.h>
#include <igtlMessageHeader.h>
#include <igtlPointMessage.h>
#include <igtlStatusMessage.h>
#include <igtl_util.h>

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace peer {

// 1.11's CloseSocket only shuts the connection down and leaves its descriptor open; this one
// closes it too.
class ClosingSocket : public igtl::ClientSocket {
 public:
  typedef ClosingSocket Self;
  typedef igtl::SmartPointer<Self> Pointer;
  static Pointer New() {
    Pointer socket = new Self;
    socket->UnRegister();
    return socket;
  }
  void CloseFully() {
    const int descriptor = m_SocketDescriptor;
    CloseSocket();
    if (descriptor >= 0) ::close(descriptor);
  }
};

struct Received {
  std::string type, device;
  uint64_t timestamp = 0;  // 32.32
  uint64_t crc = 0;        // as the header gives it
  igtl::MessageHeader::Pointer header;
  std::vector<unsigned char> body;
};

struct Image {
  bool crcChecked = false;
  int size[3] = {0, 0, 0};
  int components = 0, scalarType = 0;
  float spacing[3] = {0, 0, 0};
  float origin[3] = {0, 0, 0};  // the matrix's position: the image centre
  std::vector<unsigned char> pixels;
};

struct Point {
  bool crcChecked = false;
  int elements = 0;
  std::string name, group, owner;
  unsigned char rgba[4] = {0, 0, 0, 0};
  float position[3] = {0, 0, 0};
  float radius = 0;
};

struct Status {
  bool crcChecked = false;
  int code = 0;
  std::string errorName, text;
};

class IgtlClient {
 public:
  IgtlClient() : m_Socket(ClosingSocket::New()) {}
  ~IgtlClient() { m_Socket->CloseFully(); }

  bool Connect(int port, int receiveTimeoutMs = 30000) {
    if (m_Socket->ConnectToServer("127.0.0.1", port) != 0) return false;
    m_Socket->SetReceiveTimeout(receiveTimeoutMs);
    return true;
  }
  void Close() { m_Socket->CloseFully(); }

  // The next message whole; false when the connection closed or nothing came in time.
  bool Next(Received* message) {
    igtl::MessageHeader::Pointer header = igtl::MessageHeader::New();
    header->InitPack();
    if (m_Socket->Receive(header->GetPackPointer(), header->GetPackSize()) != header->GetPackSize()) return false;
    const unsigned char* raw = static_cast<const unsigned char*>(header->GetPackPointer());
    message->crc = 0;
    for (int k = 50; k < 58; ++k) message->crc = message->crc << 8 | raw[k];
    header->Unpack();
    message->header = header;
    message->type = header->GetDeviceType();
    message->device = header->GetDeviceName();
    unsigned int seconds = 0, fraction = 0;
    header->GetTimeStamp(&seconds, &fraction);
    message->timestamp = static_cast<uint64_t>(seconds) << 32 | fraction;
    message->body.assign(static_cast<size_t>(header->GetBodySizeToRead()), 0);
    if (!message->body.empty() &&
        m_Socket->Receive(message->body.data(), static_cast<int>(message->body.size())) != static_cast<int>(message->body.size()))
      return false;
    return true;
  }
  // The next message of that type, reading past others; false when none comes.
  bool NextOf(const std::string& type, Received* message, int limit = 1000) {
    for (int k = 0; k < limit; ++k) {
      if (!Next(message)) return false;
      if (message->type == type) return true;
    }
    return false;
  }

  // A header-and-body message written by hand (header version 1, the library's CRC).
  bool Send(const std::string& type, const std::string& device, const std::vector<unsigned char>& body = {}) {
    std::vector<unsigned char> bytes(58, 0);
    bytes[1] = 1;
    std::memcpy(&bytes[2], type.data(), std::min<size_t>(type.size(), 12));
    std::memcpy(&bytes[14], device.data(), std::min<size_t>(device.size(), 20));
    Put64(&bytes[42], body.size());
    std::vector<unsigned char> copy = body;
    Put64(&bytes[50], crc64(copy.data(), copy.size(), 0));
    bytes.insert(bytes.end(), body.begin(), body.end());
    return SendBytes(bytes);
  }
  bool SendBytes(const std::vector<unsigned char>& bytes) {
    return m_Socket->Send(bytes.data(), static_cast<int>(bytes.size())) == 1;
  }

  static bool UnpackImage(const Received& message, bool checkCrc, Image* image) {
    igtl::ImageMessage::Pointer typed = igtl::ImageMessage::New();
    if (!Fill(message, typed.GetPointer())) return false;
    const int unpacked = typed->Unpack(checkCrc ? 1 : 0);
    if (!(unpacked & igtl::MessageHeader::UNPACK_BODY)) return false;
    image->crcChecked = checkCrc;
    typed->GetDimensions(image->size);
    image->components = typed->GetNumComponents();
    image->scalarType = typed->GetScalarType();
    typed->GetSpacing(image->spacing);
    typed->GetOrigin(image->origin);
    const unsigned char* pixels = static_cast<const unsigned char*>(typed->GetScalarPointer());
    image->pixels.assign(pixels, pixels + typed->GetImageSize());
    return true;
  }

  // 1.11 unpacks a POINT of no element as 0 (no body flag): that is an empty POINT here when
  // the body is indeed empty and the header's CRC is that of nothing.
  static bool UnpackPoint(const Received& message, bool checkCrc, Point* point) {
    point->crcChecked = checkCrc;
    if (message.body.empty()) {
      point->elements = 0;
      return !checkCrc || message.crc == 0;
    }
    igtl::PointMessage::Pointer typed = igtl::PointMessage::New();
    if (!Fill(message, typed.GetPointer())) return false;
    if (!(typed->Unpack(checkCrc ? 1 : 0) & igtl::MessageHeader::UNPACK_BODY)) return false;
    point->elements = typed->GetNumberOfPointElement();
    if (point->elements > 0) {
      igtl::PointElement::Pointer element;
      typed->GetPointElement(0, element);
      point->name = element->GetName();
      point->group = element->GetGroupName();
      point->owner = element->GetOwner();
      element->GetRGBA(point->rgba);
      element->GetPosition(point->position);
      point->radius = element->GetRadius();
    }
    return true;
  }

  static bool UnpackStatus(const Received& message, bool checkCrc, Status* status) {
    igtl::StatusMessage::Pointer typed = igtl::StatusMessage::New();
    if (!Fill(message, typed.GetPointer())) return false;
    if (!(typed->Unpack(checkCrc ? 1 : 0) & igtl::MessageHeader::UNPACK_BODY)) return false;
    status->crcChecked = checkCrc;
    status->code = typed->GetCode();
    status->errorName = typed->GetErrorName();
    status->text = typed->GetStatusString();
    return true;
  }

  // RTS_ bodies: one byte, checked against the header's CRC with the library's CRC.
  static int ReadyToSendStatus(const Received& message) {
    std::vector<unsigned char> body = message.body;
    if (body.size() != 1 || crc64(body.data(), body.size(), 0) != message.crc) return -1;
    return body[0];
  }

 private:
  static void Put64(unsigned char* p, uint64_t v) {
    for (int k = 7; k >= 0; --k, v >>= 8) p[k] = static_cast<unsigned char>(v);
  }
  static bool Fill(const Received& message, igtl::MessageBase* typed) {
    typed->SetMessageHeader(message.header);
    typed->AllocatePack();
    if (typed->GetPackBodySize() != static_cast<int>(message.body.size())) return false;
    if (!message.body.empty()) std::memcpy(typed->GetPackBodyPointer(), message.body.data(), message.body.size());
    return true;
  }

  ClosingSocket::Pointer m_Socket;
};

}  // namespace peer
