// The two small files a serve process shares with the menu: the service log file
// ("morvik.log" under ~/Library/Logs) and the daemon lock file ("daemon.lock" beside the
// executable, written by a daemon child while it serves), and the detached daemon start.
#pragma once

#include <string>

#include "sys/error.h"

namespace morvik::app {

// True when MORVIK_DAEMON_CHILD was non-empty at start.
bool runningAsManagedDaemon();

std::string serviceLogPath();
// Opened for appending (0644, parents 0755); returns the file descriptor.
sys::Result<int> openServiceLogFile();

sys::Result<std::string> daemonLockFilePath();
sys::Status writeManagedDaemonLock(const std::string& address);
void clearManagedDaemonLock();
bool managedDaemonLockExists();

// Starts `serve` again as a detached child in its own process group, with
// MORVIK_DAEMON_CHILD=1 and its output in the service log file. listenValue is the --listen
// value when that flag was given (blank = not passed on); appVersionSet says whether
// --app-version was given.
sys::Status spawnDaemonProcess(bool listenSet, const std::string& listenValue, bool appVersionSet);

}  // namespace morvik::app
