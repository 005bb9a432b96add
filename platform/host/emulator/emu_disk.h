// The emulated record disks: a USB disk and an SD card, each a directory
// under the root with a capacity. Inserting one makes its device nodes appear
// under the root's /dev and sends the kernel's "add" notification; "mount"
// commands put its directory at /tmp/disk under the root; writes past its
// capacity fail with ENOSPC and writes after it was pulled with EIO.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

namespace emu {

enum disk_kind { disk_sd = 0, disk_usb = 1 };

// Board side: a person plugs or pulls a disk. false when nothing changed.
bool disk_insert(int kind, uint64_t capacity);
bool disk_remove(int kind);
std::string disk_status();
// Forgets every disk and mount (tests; the root's files stay).
void disk_reset();
// The "disk" control command and the mount, umount and ntfs-3g rules. In the
// image that comes up after an emulated reboot, also what the board does as it
// comes up: the disks still in their ports, none mounted.
void install_disk();
// The box goes down for a reboot that starts this program again: notes what
// the board keeps across it, for install_disk in the new image.
void disk_going_down_for_reboot();

// Where the firmware listens for notifications and where the emulated kernel
// sends them from.
std::string uevent_socket_path();
std::string uevent_sender_path();
// Sends one notification (action@devpath plus its key=value lines); false
// when nobody listens.
bool send_uevent(const std::string& action, const std::string& devpath);

// ---- the host back end of the disk port ---------------------------------------
bool disk_mounted_at(const std::string& box_dir);
// Space of the emulated disk when path lies on it: 1 measured, 0 the disk
// cannot be measured (it was pulled), -1 the path is not on an emulated disk.
int disk_space_at(const std::string& box_path, uint64_t& total, uint64_t& available);
// A file is about to be created at path: 0 and a token for its writes (-1
// when the path is not on the emulated disk), or an errno value.
int disk_open_file(const std::string& box_path, int& token);
// How many of length bytes the disk takes now (counted as used), or -1 with
// errno set (ENOSPC, EIO after the disk was pulled).
ssize_t disk_admit_write(int token, size_t length);
void disk_file_closed(int token);
// Files were deleted: count the used space again.
void disk_recount();

}  // namespace emu
