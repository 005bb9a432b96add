// The emulated record disks and the commands that serve them: "mount",
// "umount" and "/tmp/ntfs-3g" command rules, and the emu.sock command
// "disk insert [capacity] [usb|sd]", "disk remove [usb|sd]", "disk status".
#include "platform/host/emulator/emu_disk.h"

#include "platform/command_runner.h"
#include "platform/host/emu_control.h"
#include "platform/host/emulator/emu_board.h"
#include "platform/host/unix_address.h"
#include "platform/paths.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace emu {
namespace {

namespace fs = std::filesystem;

// One port of the board. Pulling a disk clears present alone; the capacity, in bytes, stays until
// the next insert or a reset.
struct disk_slot {
  bool present = false;
  uint64_t capacity = 0;
};

// The mutex guards every field here. Functions whose names end in _locked, and
// come_up_after_reboot, expect the caller to hold it; it is not recursive, so they must not call
// the public functions that take it.
struct disk_state {
  std::mutex mutex;
  // Indexed by disk_kind: 0 is the SD card, 1 the USB disk.
  disk_slot slots[2];
  int mounted = -1;         // kind mounted at /tmp/disk, -1 none
  bool gone = false;        // the mounted disk was pulled; the mount lingers until umount
  bool read_only = false;
  int generation = 0;       // one per mount; tokens of older mounts are dead
  int open_files = 0;       // files of the current mount still open
  // Bytes taken on the mounted disk. disk_admit_write adds to it, and count_used replaces it on
  // mount, status, space queries and recounts.
  uint64_t used = 0;
};

// Allocated once and not destroyed, so a call made during static destruction still finds a valid
// mutex.
disk_state& state() {
  static auto* s = new disk_state;
  return *s;
}

const char* kind_name(int kind) { return kind == disk_usb ? "usb" : "sd"; }

// Device nodes of each kind: the whole disk, then its first partition.
const char* const usb_nodes[] = {"/dev/sda", "/dev/sda1"};
const char* const sd_nodes[] = {"/dev/mmcblk0", "/dev/mmcblk0p1"};
const char* const* nodes_of(int kind) { return kind == disk_usb ? usb_nodes : sd_nodes; }

// Sysfs paths as the kernel reports them.
const char* whole_devpath(int kind) {
  return kind == disk_usb ? "/devices/platform/e0001000.usb/usb1/1-1/1-1:1.0/host0/target0:0:0/0:0:0:0/block/sda"
                          : "/devices/platform/e0004000.sdmmc/mmc_host/mmc0/mmc0:0001/block/mmcblk0";
}
std::string part_devpath(int kind) {
  return std::string(whole_devpath(kind)) + (kind == disk_usb ? "/sda1" : "/mmcblk0p1");
}

std::string backing_dir(int kind) { return platform::box_root() + "/run/emu_disk/" + kind_name(kind); }
std::string mount_dir() { return platform::box_path("/tmp/disk"); }

// Trailing slashes are dropped, so "/tmp/disk//" matches, and the size check keeps "/" from
// becoming empty.
bool is_disk_dir(const std::string& box_dir) {
  std::string d = box_dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d == "/tmp/disk";
}
// The slash at the end of the prefix keeps a sibling such as "/tmp/disk2" from matching.
bool on_disk(const std::string& box_path) { return box_path.rfind("/tmp/disk/", 0) == 0 || is_disk_dir(box_path); }

// The whole disk and its partition both name the kind. Anything else gives -1, which mount_locked
// answers with "no such device".
int kind_of_device(const std::string& device) {
  for (int kind : {disk_usb, disk_sd})
    for (int i = 0; i < 2; ++i)
      if (device == nodes_of(kind)[i]) return kind;
  return -1;
}

// Adds up the lengths of regular files, not their allocated blocks. lstat keeps symbolic links
// from being followed, and an error ends the walk with the sum so far, so a missing directory
// counts as 0.
uint64_t count_used(const std::string& dir) {
  uint64_t used = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st;
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) used += uint64_t(st.st_size);
  }
  return used;
}

// Reads a decimal number with an optional unit in powers of 1024: "64M" gives 64 << 20 = 67108864.
// Units are case-sensitive, and the result means something only when ok is true.
uint64_t parse_size(const std::string& text, bool& ok) {
  char* end = nullptr;
  unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  ok = end != text.c_str();
  std::string unit = ok ? std::string(end) : std::string();
  // Text without leading digits also leaves here, with ok already false and v 0.
  if (unit == "" || unit == "B") return v;
  if (unit == "K" || unit == "KiB") return v << 10;
  if (unit == "M" || unit == "MiB") return v << 20;
  if (unit == "G" || unit == "GiB") return v << 30;
  ok = false;
  return 0;
}

// The negative result means "not a kind", so disk_command can go on to try the word as a size.
int parse_kind(const std::string& word) {
  if (word == "usb") return disk_usb;
  if (word == "sd") return disk_sd;
  return -2;
}

// What the board keeps across a reboot, from the image going down to the one
// coming up: the disks in their ports and the one that was mounted.
std::string reboot_state_path() { return platform::box_root() + "/run/emu_disk/across_reboot"; }

// The box comes up after a reboot as the board does: the disks still in
// their ports, none of them mounted. The disk that was mounted goes back to
// its port with whatever the last image wrote on it, and the mount point is
// empty again, so the firmware's mount finds it as on the board.
void come_up_after_reboot(disk_state& s) {
  std::ifstream in(reboot_state_path());
  if (!in) return;
  int was_mounted = -1;
  // Reads word pairs as disk_going_down_for_reboot wrote them, for example "usb 8589934592" and
  // then "mounted usb".
  for (std::string word, value; in >> word >> value;) {
    if (word == "mounted") {
      was_mounted = parse_kind(value);
      continue;
    }
    int kind = parse_kind(word);
    if (kind >= 0) s.slots[kind] = disk_slot{true, std::strtoull(value.c_str(), nullptr, 10)};
  }
  // The note is used once: left in place, it would put these disks back at a later start that
  // follows no reboot.
  in.close();
  ::unlink(reboot_state_path().c_str());
  // A disk pulled while mounted has a "mounted" line but no port line. Its files still go back to
  // the port directory, though its slot stays empty.
  if (was_mounted < 0) return;
  std::string target = mount_dir();
  ::rmdir(backing_dir(was_mounted).c_str());  // an empty port directory gives way
  // rename accepts only a missing or empty destination directory, so a port directory that holds
  // files makes this fail and leaves the mounted files where they are.
  if (::rename(target.c_str(), backing_dir(was_mounted).c_str()) != 0) {
    note(std::string("disk ") + kind_name(was_mounted) + " not unmounted by the reboot: " + std::strerror(errno));
    return;
  }
  ::mkdir(target.c_str(), 0755);
  note(std::string("disk ") + kind_name(was_mounted) + " unmounted by the reboot");
}

// Mounting is a rename: the disk's directory moves from its port to /tmp/disk, so files under that
// path are the disk's files. The caller holds the mutex, messages are appended to out, and the
// result is the exit status, where 32 is what mount(8) gives for a failed mount.
int mount_locked(disk_state& s, int kind, std::string& out) {
  if (s.mounted >= 0) {
    out += "mount: /tmp/disk: device or resource busy\n";
    return 32;
  }
  if (kind < 0 || !s.slots[kind].present) {
    out += "mount: no such device\n";
    return 32;
  }
  std::string target = mount_dir();
  std::error_code ec;
  // The rename below needs an existing source, even for a disk that never held a file.
  fs::create_directories(backing_dir(kind), ec);
  // The empty mount point gives way to the disk's directory.
  if (fs::exists(target, ec) && ::rmdir(target.c_str()) != 0) {
    out += std::string("mount: /tmp/disk: ") + std::strerror(errno) + "\n";
    return 32;
  }
  platform::make_parent_dirs(target);
  if (::rename(backing_dir(kind).c_str(), target.c_str()) != 0) {
    // The mount point was removed above, so the failure path puts an empty one back after the
    // message has used errno.
    out += std::string("mount: ") + std::strerror(errno) + "\n";
    ::mkdir(target.c_str(), 0755);
    return 32;
  }
  s.mounted = kind;
  s.gone = false;
  s.read_only = false;
  s.open_files = 0;
  // A new number per mount lets the write and close calls recognise tokens that belong to an
  // earlier one.
  ++s.generation;
  // Files left from earlier mounts take up space from the start.
  s.used = count_used(target);
  note(std::string("disk ") + kind_name(kind) + " mounted");
  return 0;
}

// Moves the directory back to its port. It works on a pulled disk too, which is how a lingering
// mount ends, but open files block it either way. The caller holds the mutex.
int umount_locked(disk_state& s, std::string& out) {
  if (s.mounted < 0) {
    out += "umount: /tmp/disk: not mounted\n";
    return 32;
  }
  if (s.open_files > 0) {
    out += "umount: /tmp/disk: target is busy\n";
    return 32;
  }
  std::string target = mount_dir();
  // The destination is normally missing here, because mounting renamed it away and disk_insert
  // does not recreate it for the mounted kind.
  if (::rename(target.c_str(), backing_dir(s.mounted).c_str()) != 0) {
    out += std::string("umount: ") + std::strerror(errno) + "\n";
    return 32;
  }
  ::mkdir(target.c_str(), 0755);
  note(std::string("disk ") + kind_name(s.mounted) + " unmounted");
  s.mounted = -1;
  s.gone = false;
  // Tokens die at the unmount already, not only at the next mount.
  ++s.generation;
  return 0;
}

// "mount -t <type> <device> <dir>" and "mount -o remount,ro|rw <dir>".
int mount_command(const std::string& command, std::string& out) {
  std::istringstream in(command);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  disk_state& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // For "mount -o remount,ro /tmp/disk" the words are four, and cutting the 8 characters of
  // "remount," leaves "ro".
  if (words.size() == 4 && words[1] == "-o" && words[2].rfind("remount,", 0) == 0) {
    std::string mode = words[2].substr(8);
    if (!is_disk_dir(words[3])) return 0;  // the root's own file system is the PC's: nothing to do
    if (s.mounted < 0) {
      out += "mount: /tmp/disk: not mounted\n";
      return 32;
    }
    if (mode != "ro" && mode != "rw") return 1;
    // Takes effect at once for files already open too, since disk_admit_write checks the flag on
    // each call.
    s.read_only = mode == "ro";
    return 0;
  }
  if (words.size() == 5 && words[1] == "-t" && is_disk_dir(words[4])) {
    if (words[2] != "vfat") {  // every emulated disk carries a FAT file system
      out += "mount: wrong fs type\n";
      return 32;
    }
    return mount_locked(s, kind_of_device(words[3]), out);
  }
  out += "mount: unsupported use in host mode: " + command + "\n";
  return 1;
}

// The second word is taken as the directory. When there is none, dir stays empty and the answer is
// "not mounted".
int umount_command(const std::string& command, std::string& out) {
  std::istringstream in(command);
  std::string prog, dir;
  in >> prog >> dir;
  if (!is_disk_dir(dir)) {
    out += "umount: " + dir + ": not mounted\n";
    return 32;
  }
  disk_state& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return umount_locked(s, out);
}

// The emulated disks carry FAT only, so the NTFS driver never finds its volume.
int ntfs_command(const std::string&, std::string& out) {
  out += "NTFS signature is missing.\n";
  return 21;
}

// Words after the verb may come in either order: "insert 4G sd" and "insert sd 4G" both give an SD
// card of 4294967296 bytes. Without them the disk is USB with 8 GiB. No lock is taken here,
// because the functions called below take it themselves.
std::string disk_command(const std::string& args, bool& ok) {
  std::istringstream in(args);
  std::string verb;
  in >> verb;
  std::vector<std::string> rest;
  for (std::string w; in >> w;) rest.push_back(w);
  const char* usage = "usage: disk insert [capacity[K|M|G]] [usb|sd] | disk remove [usb|sd] | disk status";
  int kind = disk_usb;
  uint64_t capacity = uint64_t(8) << 30;
  for (const auto& w : rest) {
    int k = parse_kind(w);
    if (k >= 0) {
      kind = k;
      continue;
    }
    bool good = false;
    capacity = parse_size(w, good);
    // A word that is not a kind must be a nonzero size, and only insert takes one, so "remove 4G"
    // gets the usage text.
    if (!good || verb != "insert" || capacity == 0) {
      ok = false;
      return usage;
    }
  }
  if (verb == "insert") {
    if (!disk_insert(kind, capacity)) {
      ok = false;
      return std::string(kind_name(kind)) + " disk already inserted";
    }
    return std::string(kind_name(kind)) + " disk inserted";
  }
  if (verb == "remove") {
    if (!disk_remove(kind)) {
      ok = false;
      return std::string("no ") + kind_name(kind) + " disk";
    }
    return std::string(kind_name(kind)) + " disk removed";
  }
  if (verb == "status" && rest.empty()) return disk_status();
  ok = false;
  return usage;
}

}  // namespace

std::string uevent_socket_path() { return platform::box_root() + "/run/uevent.sock"; }
std::string uevent_sender_path() { return platform::box_root() + "/run/uevent-kernel.sock"; }

// Sends one datagram from a socket bound to the sender path, so the receiver sees that path as the
// source address. The result is true only when the whole message was sent.
bool send_uevent(const std::string& action, const std::string& devpath) {
  // A second sender would unlink the path the first had just bound.
  static std::mutex send_mutex;  // one sender bound to the kernel's path at a time
  std::lock_guard<std::mutex> send_lock(send_mutex);
  // The kernel's layout: "action@devpath", then NUL-separated key=value lines.
  std::string m = action + "@" + devpath;
  // Pushed as a character, because appending a C string stops at its NUL.
  m.push_back('\0');
  for (const std::string& line : {"ACTION=" + action, "DEVPATH=" + devpath, std::string("SUBSYSTEM=block")}) {
    m += line;
    m.push_back('\0');
  }
  sockaddr_un to, from;
  if (!platform::unix_address(to, uevent_socket_path()) || !platform::unix_address(from, uevent_sender_path())) return false;
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ::unlink(from.sun_path);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
            ::sendto(fd, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == ssize_t(m.size());
  ::close(fd);
  ::unlink(from.sun_path);
  note("uevent " + action + "@" + devpath + (ok ? "" : " (nobody listening)"));
  return ok;
}

// kind indexes the slots directly and must be a disk_kind value. The result tells whether the port
// was free, not whether anyone received the notifications.
bool disk_insert(int kind, uint64_t capacity) {
  disk_state& s = state();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.slots[kind].present) return false;
    s.slots[kind] = disk_slot{true, capacity};
    std::error_code ec;
    // While a pulled disk of this kind is still mounted, its directory sits at /tmp/disk and
    // returns to the port at the unmount.
    if (s.mounted != kind) fs::create_directories(backing_dir(kind), ec);
    for (int i = 0; i < 2; ++i) {
      // The nodes exist before the notifications go out, so a listener that looks for the device
      // at once finds it. The mutex is already released by then, so a mount started in response
      // need not wait for the sending to finish.
      std::string node = platform::box_path(nodes_of(kind)[i]);
      platform::make_parent_dirs(node);
      std::ofstream(node, std::ios::trunc);
    }
  }
  // The kernel reports the whole disk first, then its partition.
  send_uevent("add", whole_devpath(kind));
  send_uevent("add", part_devpath(kind));
  return true;
}

// Undoes an insert in reverse: nodes first, then the partition's notification, then the whole
// disk's.
bool disk_remove(int kind) {
  disk_state& s = state();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.slots[kind].present) return false;
    s.slots[kind].present = false;
    // The mount itself stays. From here on, writes and new files get EIO and space cannot be
    // measured; putting a disk back in the port does not clear the flag, but an unmount does.
    if (s.mounted == kind) s.gone = true;
    for (int i = 0; i < 2; ++i) ::unlink(platform::box_path(nodes_of(kind)[i]).c_str());
  }
  send_uevent("remove", part_devpath(kind));
  send_uevent("remove", whole_devpath(kind));
  return true;
}

// Gives one line such as "usb=8589934592 sd=none mounted=usb rw used=0 open=0". The used figure is
// counted afresh from the files.
std::string disk_status() {
  disk_state& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::ostringstream o;
  for (int kind : {disk_usb, disk_sd}) {
    o << kind_name(kind) << "=" << (s.slots[kind].present ? std::to_string(s.slots[kind].capacity) : "none") << ' ';
  }
  o << "mounted=" << (s.mounted < 0 ? "none" : kind_name(s.mounted));
  if (s.mounted >= 0) {
    s.used = count_used(mount_dir());
    o << (s.read_only ? " ro" : " rw") << (s.gone ? " gone" : "") << " used=" << s.used
      << " open=" << s.open_files;
  }
  return o.str();
}

void disk_reset() {
  disk_state& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (auto& slot : s.slots) slot = disk_slot{};
  for (int kind : {disk_usb, disk_sd})
    for (int i = 0; i < 2; ++i) ::unlink(platform::box_path(nodes_of(kind)[i]).c_str());
  s.mounted = -1;
  s.gone = false;
  s.read_only = false;
  s.open_files = 0;
  // Counted on rather than set to 0, so a token from before the reset cannot match a later mount.
  ++s.generation;
}

// Writes one line per occupied port and one for the mount, in the form come_up_after_reboot reads.
// No file and an empty file both mean nothing to restore.
void disk_going_down_for_reboot() {
  disk_state& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::ofstream out(reboot_state_path(), std::ios::trunc);
  for (int kind : {disk_usb, disk_sd})
    if (s.slots[kind].present) out << kind_name(kind) << ' ' << s.slots[kind].capacity << '\n';
  if (s.mounted >= 0) out << "mounted " << kind_name(s.mounted) << '\n';
}

void install_disk() {
  static std::once_flag once;
  std::call_once(once, [] {
    {
      disk_state& s = state();
      std::lock_guard<std::mutex> lock(s.mutex);
      // Restoring comes before the rules are registered, so the first mount command sees the disks
      // in their ports. No notification is sent for them.
      come_up_after_reboot(s);
    }
    platform::add_command_rule("mount", mount_command);
    platform::add_command_rule("umount", umount_command);
    platform::add_command_rule("ntfs-3g", ntfs_command);
    add_control_command("disk", disk_command);
  });
}

// Stays true for a pulled disk until it is unmounted.
bool disk_mounted_at(const std::string& box_dir) {
  disk_state& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.mounted >= 0 && is_disk_dir(box_dir);
}

// total and available are written only when the result is 1.
int disk_space_at(const std::string& box_path, uint64_t& total, uint64_t& available) {
  disk_state& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.mounted < 0 || !on_disk(box_path)) return -1;
  if (s.gone) return 0;  // the medium no longer answers
  s.used = count_used(mount_dir());
  total = s.slots[s.mounted].capacity;
  // The files can exceed the capacity, for instance on a disk inserted again with a smaller one,
  // and the unsigned subtraction would then wrap.
  available = s.used >= total ? 0 : total - s.used;
  return 1;
}

// Success raises open_files, which blocks unmounting until disk_file_closed gets the token back. A
// path off the disk also returns 0, but with token -1 and nothing counted.
int disk_open_file(const std::string& box_path, int& token) {
  disk_state& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  token = -1;
  if (s.mounted < 0 || !on_disk(box_path)) return 0;
  if (s.gone) return EIO;
  if (s.read_only) return EROFS;
  token = s.generation;
  ++s.open_files;
  return 0;
}

// Charges the bytes before they are written, so the caller should write no more than the returned
// count. With capacity 1000 and used 900, a request for 250 returns 100, and the next one fails
// with ENOSPC. Overwritten bytes are charged like new ones until a recount.
ssize_t disk_admit_write(int token, size_t length) {
  disk_state& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Token -1 never equals the generation, which starts at 0 and counts up, so it ends here with
  // EIO.
  if (token != s.generation || s.mounted < 0 || s.gone) {
    errno = EIO;
    return -1;
  }
  if (s.read_only) {
    errno = EROFS;
    return -1;
  }
  uint64_t capacity = s.slots[s.mounted].capacity;
  uint64_t room = s.used >= capacity ? 0 : capacity - s.used;
  if (room == 0) {
    errno = ENOSPC;
    return -1;
  }
  size_t taken = length < room ? length : size_t(room);
  s.used += taken;
  return ssize_t(taken);
}

void disk_file_closed(int token) {
  disk_state& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // A file opened before a reset may be closed later; its old token must not lower the count of
  // the present mount.
  if (token == s.generation && s.open_files > 0) --s.open_files;
}

// Deletions do not pass through disk_admit_write, which only adds, so the freed space shows up
// only after a count.
void disk_recount() {
  disk_state& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.mounted >= 0) s.used = count_used(mount_dir());
}

}  // namespace emu
