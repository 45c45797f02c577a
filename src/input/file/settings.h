#pragma once
// Timing and sizing of the file source, given to its factory (Register,
// Input::New). The defaults are the production values; tests shorten the
// waits.

#include <chrono>
#include <cstddef>

#include "input/file/bufio/reader.h"

namespace ferrow::input::file {

struct Settings {
  size_t block_size = bufio::kDefaultBlockSize;  // bytes read per system call
  size_t max_line = bufio::kMaxLineSize;         // longer lines are consumed without content
  int nul_retries = 10;                          // reads of a line that holds NUL bytes
  std::chrono::milliseconds nul_retry_interval{100};
  // While the line queue is full, a reader wakes this often (to log that it
  // still waits). 0: the data source's batch wait (2 s when that is 0 too).
  std::chrono::nanoseconds batch_interval{0};
  // Period of the passes. 0: the data source's traverse interval (30 s when 0).
  std::chrono::nanoseconds traverse_interval{0};
  // A renamed or deleted file is read through its descriptor until it has not
  // grown for this long, then let go.
  std::chrono::nanoseconds drain_wait{std::chrono::seconds(5)};
  // A new file too short to be recognised as a copy of a tracked one (a
  // copytruncate copy caught while it is being written) is opened only once
  // it holds enough bytes or has not grown for this long.
  std::chrono::nanoseconds settle_wait{std::chrono::milliseconds(500)};
  // Latest-map entries of files gone this long are dropped (looked at no
  // more often than once a minute, or a tenth of this when shorter).
  std::chrono::nanoseconds gone_retention{std::chrono::hours(24)};
  // Files kept open at most (0: half the process's limit of open files, at
  // most 4096). Beyond it the files idle longest, read to their end, are
  // closed and only remembered (path, identity, size): a write to one, or a
  // pass that finds it changed, opens it again where it was left.
  size_t max_open_files = 0;
  // A pattern whose directory showed no change since its last listing (same
  // modification time, watched by inotify all along, which reported nothing
  // but writes to files already known) is not listed again by a pass; every
  // this many passes it is listed anyway. 1: every pass lists everything.
  size_t full_listing_every = 10;
  // Without inotify (or beyond its watch limit) open files are looked at this often.
  std::chrono::nanoseconds poll_interval{std::chrono::milliseconds(250)};
  // Progress events on "runtimeReader" go out at most this often per reader
  // (and once when the reader's turn ends).
  std::chrono::milliseconds progress_interval{100};
  // Lines read per batch before they are offered to the line queue; 0: the
  // queue's capacity (up to 16384) or kDefaultReadBatch, whichever is larger.
  size_t batch_lines = 0;
  // How long each side of the line queue polls a full (or empty) queue
  // before it sleeps (sync::Chan::SetSpin). Off by default: on a busy
  // machine the other side is often not running, and polling only burns CPU.
  std::chrono::nanoseconds queue_spin{0};
};

}  // namespace ferrow::input::file
