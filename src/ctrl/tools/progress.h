#pragma once
// `progress`: how far each data source has got; for a file source from its
// offset file.
//
// Per file source, every tracked file with the share of it delivered
// ("<path>\t<p>%", oldest update first), or with --checkfile the committed
// offset of one file ("<path>\toffset[<n>]"). The listing goes to standard
// output; failures go to the log (and, so that a script notices, to standard
// error with exit status 1 when nothing could be listed at all). The offset
// file is only ever read, whole, and read once more when the first read does
// not decode (a read that met a half-written file).
//
// Kafka data sources are listed by kafkaProgress (kafka_progress.h).

#include <cstdio>
#include <string>


namespace ferrow::ctrl::tools {

// The action of `progress`; returns the exit status.
int processListUploaded(const std::string& checkfile);

// The listing of one file data source's offset file, written to `out`.
void fileProgress(const std::string& offsetFile, const std::string& checkfile, std::FILE* out);

}  // namespace ferrow::ctrl::tools
