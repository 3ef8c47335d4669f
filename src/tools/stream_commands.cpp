#include <climits>
#include <string>

#include "store/text.h"
#include "tools/command.h"
#include "tools/output.h"
#include "transfer/transfer.h"

namespace sbx::tool {

// compress and expand: a raw stream of a whole file, or back. The output
// replaces a file of its name only once it is whole; it is never the input.
// Standard output ("-") and pipes are written straight through.
int run_stream(Engine& engine, const Options& o, bool compress) {
  File input = File::open_read(o.input);
  if (!input.is_open()) throw CommandError{"Cannot open " + o.input + "." + reason(input.open_error())};
  const std::int64_t length = input.length();
  if (length > INT32_MAX) throw CommandError{o.input + " is larger than 2 GiB."};
  const FileIdentity source = input.identity();
  OutputFile output = OutputFile::open(o.output, OutputFile::Mode::replace, &source);
  if (output.failure() == OutputFile::Failure::same_file) {
    throw CommandError{"Cannot write " + o.output + ": it is the input itself."};
  }
  if (!output.is_open()) throw CommandError{"Cannot create " + o.output + "." + reason(output.error())};
  ProgressLine progress;
  const StreamResult result = compress ? compress_stream(engine.codec, progress.sink(), input, output.file(),
                                                         static_cast<std::int32_t>(length))
                                       : expand_stream(engine.codec, progress.sink(), input, output.file(),
                                                       static_cast<std::int32_t>(length));
  if (result.write_failed) {
    output.abandon();
    throw CommandError{std::string(text::kInsufficientDiskSpace)};
  }
  if (!output.commit())
    throw CommandError{std::string(text::kInsufficientDiskSpace) + reason(output.error())};
  return kSuccess;
}

}  // namespace sbx::tool
