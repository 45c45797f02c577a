#pragma once
// file::ReaderContext: everything a file reader uses of its surroundings.
//
// The file source builds one context and hands it to every reader it starts.
// A reader sees nothing else of the source, so it runs, and is tested, on its
// own: where lines go (the line queue, back-pressure included), where errors
// go (the error queue, a rendezvous with the runner), how far the file was
// read and what was delivered (the meta's latest map and offset tracker), its
// settings, and where progress and alerts are reported.

#include <memory>
#include <string>

#include "input/file/bufio/decoder.h"
#include "input/file/bufio/reader.h"
#include "input/file/reporting.h"
#include "input/file/settings.h"
#include "input/source.h"
#include "offset/meta.h"

namespace ferrow::input::file {

struct ReaderContext {
  std::string runner_name;             // the data source's app_id, for messages
  bufio::Encoding encoding;            // UTF-8 passes through; others are decoded to UTF-8
  std::shared_ptr<offset::Meta> meta;  // latest map (read position) and offset tracker (restart skips)
  std::shared_ptr<LineChan> lines;     // one offset::Result per line
  std::shared_ptr<ErrorChan> errors;   // read errors; a send waits until the runner takes it
  Settings settings;                   // batch_interval resolved (never 0)
  std::shared_ptr<bufio::ChunkPool> chunks;  // read blocks kept for reuse by all readers (null: each its own)
  Reporting reporting;                 // every callback set
};

}  // namespace ferrow::input::file
