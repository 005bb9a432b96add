// Uploads are not received yet: the request is refused before its body is read.
#include "servers/web/http_session.h"

void http_session::receive_upload(const varn::shared_buffer&) { refuse("404 Not Found"); }
