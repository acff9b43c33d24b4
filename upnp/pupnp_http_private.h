// Internals of the stack's HTTP server shared with the request-dispatch layer (request
// contexts, asynchronous and streaming responses); not for other modules.
#pragma once

#include "upnp/pupnp_http_server.h"

// Sends the output kept on the connection. Blocking waits for the socket within the output
// write time-out (for a connection owned by another thread); otherwise only what the socket
// takes now is sent. False when the socket failed; *empty (may be NULL) tells whether nothing
// is kept any more.
pu_bool pupnp_http_server_send_pending(pupnp_http_server *connection, pu_bool blocking,
                                       pu_bool *empty);
// True when the connection may serve another request after this response: the client keeps
// it, and the request body was read to its end.
pu_bool pupnp_http_server_can_keep_alive(const pupnp_http_server *connection);
// Gives the connection's socket task back to its own callback once a response is complete:
// the kept output goes first, then the next request is read (keep_alive) or the connection is
// closed. False when the task could not be changed.
pu_bool pupnp_http_server_give_back(pupnp_http_server *connection, pu_bool keep_alive);
// Gives the socket task back to the connection's own callback for removal: the connection is
// freed without sending what is kept. False when the task could not be changed.
pu_bool pupnp_http_server_abort(pupnp_http_server *connection);
// After pupnp_http_server_give_back with keep_alive and nothing kept: serves a request whose
// bytes are already buffered (the socket would not report them again).
void pupnp_http_server_resume(pupnp_http_server *connection);
