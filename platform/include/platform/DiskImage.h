#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace Toravex::Platform {

// What the installation of a downloaded disk image needs from the system. On Linux an image is
// "attached" by unpacking it with 7-Zip (7zz) into a folder, and "detached" by removing that folder.
// Every call blocks until it is done; the install thread makes them.

// AttachDiskImage's own failure, apart from the exit statuses of 7-Zip and RunProgram: the mount
// point exists already, or the private folder could not be made, lifted or renamed.
constexpr int kAttachFolderError = 200;

// Where images are attached: "updatemanager" in $XDG_CACHE_HOME/toravex-updater/volumes (default
// ~/.cache/toravex-updater/volumes), on disk rather than in the small runtime tmpfs. Nothing is
// created here.
std::string DiskImageMountBase();

// A mount point that this process holds until ReleaseMountPoint or its end: the first of
// DiskImageMountBase(), base-1, base-2, ... whose lock ("NAME.lock" beside it) no other updater
// holds. Creates the missing folders above it with mode 0700; a tree that a dead updater left at
// it is removed first. Empty, with the reason in `error`, when the volumes folder cannot be used.
std::string ReserveMountPoint(std::string& error);
// Lets go of a mount point from ReserveMountPoint; what is at it stays.
void ReleaseMountPoint(const std::string& mountPoint);
// Removes the trees and unpacking folders in the volumes folder that no live updater holds:
// what killed or finished runs left behind. Blocks while it removes them.
void RemoveStaleVolumes();

// The bytes that unpacking `image` writes, summed from 7-Zip's listing of its files; false when
// 7-Zip cannot list it.
bool UnpackedImageSize(const std::string& image, std::int64_t& size);

// Makes `mountPoint`, which must not exist, a folder holding the top level of the image's volume.
// 7-Zip unpacks the image into a fresh private folder beside the mount point, which is renamed to
// the mount point only when 7-Zip succeeds; the one folder that holds an HFS+ volume is lifted to
// the top. On failure nothing is left at the mount point or beside it. Returns 0 on success,
// otherwise 7-Zip's status as RunProgram reports it, or kAttachFolderError.
int AttachDiskImage(const std::string& image, const std::string& mountPoint);

// The command AttachDiskImage runs, for log lines.
std::string AttachCommandText(const std::string& image, const std::string& mountPoint);

// Removes the tree at `mountPoint` without following links; read-only folders in it are made
// writable first. Returns 0 exactly when nothing is left at `mountPoint`, else the error's number.
int DetachDiskImage(const std::string& mountPoint);

// Test seam: replaces what DetachDiskImage does. An empty function restores the real one. Not
// synchronised with DetachDiskImage; set it before the code under test runs.
void SetDiskImageDetacher(std::function<int(const std::string&)> detacher);

// Opens `file` (or a folder) with the user's preferred application through xdg-open, and waits
// for xdg-open, which ends once an application has the file, not when the user is done with it.
// Returns xdg-open's exit status: 0 on success, kProgramNotStarted when there is no xdg-open.
int OpenWithDesktop(const std::string& file);

// The package installer that the privileged helper is asked to run: $TORAVEX_PACKAGE_INSTALLER
// when set, else the path this build installs it to. The helper checks it against its own list.
std::string PackageInstallerPath();

}  // namespace Toravex::Platform
