// The transports the listener may make its sockets from, as the start-up
// enumerates them.
#pragma once

namespace server {

// One transport the listener may make a socket from.
struct ProtocolInfo {
  bool connectionless = false;
  bool guaranteed_delivery = false;
  bool guaranteed_order = false;
  int address_family = 0;
  int socket_type = 0;
  int protocol = 0;
};

}  // namespace server
