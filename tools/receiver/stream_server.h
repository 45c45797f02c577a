#pragma once
// StreamServer: an httplib::Server whose connections read through one large
// buffer per connection.
//
// httplib's own socket stream polls before every read and reads request
// bodies 4 KiB at a time, so a 400 KB batch costs some two hundred system
// calls. Here each connection keeps a 256 KiB buffer for its whole life: a
// body arrives in a few recv calls, and pipelined bytes are never lost
// between requests. Requests are still parsed, routed and answered by httplib
// (process_request); only the connection loop and the stream are ours.
// Time-outs: the server's read and write time-outs apply to every recv and
// send, the keep-alive time-out to the wait for the next request.

#include <httplib.h>

namespace ferrow::receiver {

class StreamServer : public httplib::Server {
 private:
  bool process_and_close_socket(socket_t sock) override;
};

}  // namespace ferrow::receiver
