// The record disk: mounting, space and the record files' writes. On the box
// these are the system calls; in host mode an emulated disk (a directory under
// the root with a capacity) answers, so "disk full", a read-only mount and a
// pulled disk really happen to the writer.
//
// Every path here is a box path ("/tmp/disk/"); the port maps it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

namespace platform {

// Mounts a device on a directory with the given file system type, no flags,
// no options. 0 on success, else an errno value.
int disk_mount(const std::string& device, const std::string& fs_type, const std::string& dir);
// Unmounts a directory. 0 on success, else an errno value.
int disk_umount(const std::string& dir);
// The directory is mounted (another device than its parent, or the root).
bool disk_is_mount_point(const std::string& dir);
// A block device node exists.
bool disk_node_exists(const std::string& device);
// Size and space available to the process of the file system holding path,
// in bytes; false when it cannot be measured.
bool disk_space(const std::string& path, uint64_t& total, uint64_t& available);

// Creates a new file for writing; never replaces an existing one (errno
// EEXIST). The descriptor, or -1 with errno set.
int disk_create_file(const std::string& path);
// One write call; the count written (short when the disk filled), -1 with
// errno set.
ssize_t disk_write(int fd, const void* data, size_t length);
// Flushes the file to the medium (so a finished file survives a power cut)
// and closes it.
void disk_close_file(int fd);
// Deletes one file; 0, or -1 with errno set.
int disk_unlink(const std::string& path);

}  // namespace platform
