// Port of the GB/T 28181 client library: one instance registers with a
// surveillance platform and carries one video stream and G.711 audio.
//
// On the board the box back end binds the vendor library; in host mode a
// stand-in keeps each instance's state, registers on a thread of its own and
// counts what it is given. Handles are small non-negative ints; -1 is none.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// A new instance's handle, -1 when none could be made.
int GB28181_new();
void GB28181_setVideoCodecid(int handle, const std::string& video_session, int stream_id);
// 0 when the instance is registering with the platform; codec 96, 265 or 1002.
// The password is a secret: never logged.
int GB28181_start(int handle, const std::string& server_addr, const std::string& server_port,
                  const std::string& server_id, const std::string& user_id, const std::string& user_pwd,
                  int codec, int transport);
void GB28181_registertime(int handle, int seconds);
void GB28181_heartbeattime(int handle, int seconds);
// Frame data is lent for the call; timestamps in the media's clock units.
void GB28181_pushvideo(int handle, const uint8_t* data, size_t length, uint32_t pts, uint32_t dts);
void GB28181_pushaudio(int handle, const uint8_t* data, size_t length, uint32_t pts, uint32_t dts);
// The library's state of the instance; passed through to the status as is.
int GB28181_getstate(int handle);
void GB28181_stop(int handle);
void GB28181_delete(int handle);

}  // namespace platform
