// Starting and kicking the network servers.
#pragma once

int start_web();
int start_rtsp();
void start_discover();
// The WS-Discovery responder drops its socket and binds a new one (after the
// network addresses changed).
void rebind_discover();
// The end of the process: the discovery thread ends and is joined.
void stop_discover();
// Close every client connection of the server; return at once.
void web_close_all();
void rtsp_close_all();
// Open RTSP connections (the status page); 0 before start_rtsp.
long rtsp_connection_count();
// Stop the server and destroy it once its threads have ended (the process's
// end; start-up and the main loop never call these). Main thread, with no
// encoding cycle running.
void stop_web();
void stop_rtsp();
