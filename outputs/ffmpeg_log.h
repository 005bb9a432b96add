// FFmpeg's own messages in the process log.
#pragma once

// Routes every FFmpeg log message into the box's log: errors as errors,
// warnings as info, FFmpeg's information (stream dumps among it) and verbose
// lines as debug; FFmpeg's debug and trace output is dropped. Call once at
// start-up, before any output opens.
void install_ffmpeg_log();
// Drops FFmpeg's messages from here on: at the process's end, where the log's
// per-thread buffers go before the objects whose codecs still say goodbye.
void remove_ffmpeg_log();
