// The peer side of the controller wire for the transport tests: packets and message texts
// built and read with the tests' own code (4-byte big-endian length; number and fields
// each ended by NUL, a blank before every field but the first, one more NUL at the end),
// plus a loopback listener for reconnections.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace peerwire {

// The text of a message: {"267", "1", ...}.
inline std::string Text(const std::vector<std::string>& fields) {
  std::string text;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) text.push_back(' ');
    text += fields[i];
    text.push_back('\0');
  }
  text.push_back('\0');
  return text;
}

inline bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

inline bool SendPayload(int fd, const std::string& payload) {
  const uint32_t n = htonl(uint32_t(payload.size()));
  return WriteAll(fd, std::string(reinterpret_cast<const char*>(&n), 4) + payload);
}

inline bool SendMessage(int fd, const std::vector<std::string>& fields) {
  return SendPayload(fd, Text(fields));
}

// Waits up to `ms` for input; false on time-out.
inline bool Readable(int fd, int ms) {
  struct pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

inline bool ReadExact(int fd, char* out, size_t n, int ms) {
  size_t done = 0;
  while (done < n) {
    if (!Readable(fd, ms)) return false;
    const ssize_t got = recv(fd, out + done, n - done, 0);
    if (got <= 0) return false;
    done += size_t(got);
  }
  return true;
}

// One packet's payload; false on end of stream, time-out or error.
inline bool ReadPayload(int fd, std::string* payload, int ms = 10000) {
  uint32_t n = 0;
  if (!ReadExact(fd, reinterpret_cast<char*>(&n), 4, ms)) return false;
  n = ntohl(n);
  if (n > (1u << 24)) return false;
  payload->assign(n, '\0');
  return n == 0 || ReadExact(fd, payload->data(), n, ms);
}

// The fields of a well-formed message text (number first); empty when malformed.
inline std::vector<std::string> Fields(const std::string& payload) {
  std::vector<std::string> fields;
  const size_t n = payload.size();
  if (n < 2 || payload[n - 1] != '\0' || payload[n - 2] != '\0') return {};
  size_t at = 0;
  while (at < n - 1) {
    if (!fields.empty()) {
      if (payload[at] != ' ') return {};
      ++at;
    }
    const size_t end = payload.find('\0', at);
    fields.push_back(payload.substr(at, end - at));
    at = end + 1;
  }
  return fields;
}

// A listening TCP socket on 127.0.0.1 with a port chosen by the system.
struct Listener {
  int fd = -1;
  int port = 0;
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd, 4) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port = ntohs(addr.sin_port);
  }
  ~Listener() {
    if (fd >= 0) close(fd);
  }
  // An accepted connection, or -1 after `ms`.
  int Accept(int ms = 10000) const { return Readable(fd, ms) ? accept(fd, nullptr, nullptr) : -1; }
};

}  // namespace peerwire
