// Where one download run writes its body.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "downloadcmd/download.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/io.h"

namespace tw::downloadcmd {

class synFile;
class inPlaceOutput;

// The streams that carry tw-cli's own lines in a run, by descriptor (-1 for
// none): an output may be neither of them, nor standard input.
struct ownStreams {
  int result = -1;    // standard output, when the JSON result goes there
  int lines = -1;     // standard error, when progress, events or the result line go there
  int reserved = -1;  // the stream the error writer stands for (Writer::reservedFd): JSON mode's standard error
};

// The destination of one run, as its options name it: opened once, on its
// first use, and asked by every transfer, retry and fallback of the run, so
// that they all agree on what has been written.
//
//   - A file: each attempt writes a temporary file of its own beside the
//     output (the output's name, a random part and ".syn"), removed when the
//     attempt fails and renamed over the output when it succeeds, so a
//     partial copy is always taken back.
//   - Standard output (OutputStdout): the run's standard output writer.
//   - An output written in place: a name that stands for something other
//     than a regular file (a FIFO, a device), or for one of the descriptors
//     the caller handed over (/dev/stdout, /dev/fd/N, /proc/self/fd/N,
//     however spelt). It is opened once (a FIFO once a reader has come) and
//     stays open for the run; it is never replaced.
//
// What the output is, is judged from the file reached, never from the
// spelling of its name: standard input, and standard output or error while
// tw-cli writes lines of its own there (the JSON result; progress, events
// or the result line; in JSON mode the error document, whenever the run
// fails), are no output, and neither is a descriptor tw-cli made itself or
// a standard stream closed at start.
//
// Bytes handed to standard output or to an output written in place stay with
// its reader: once there are any, nothing more of another try may follow.
class destination {
 public:
  // `stdout` receives the body with OutputStdout and the JSON result with
  // JSON; `stderr` the run's own lines.
  destination(const Options& opts, Writer& stdout, const Writer& stderr);
  ~destination();
  destination(const destination&) = delete;
  destination& operator=(const destination&) = delete;

  // The result's output path: OutputPath, or the name derived from the URL;
  // empty for standard output.
  const std::string& outputPath() const { return path_; }
  // What an output written in place turned out to be ("FIFO", "character
  // device", "regular file" through a descriptor); empty otherwise.
  const std::string& outputKind() const { return kind_; }

  // Starts an attempt and gives its writer. The first call opens the
  // destination: the output's folder is made (a failure for "." is
  // ignored) and an output written in place is opened under `ctx`. The
  // attempt's writes to a stream wait under `ctx` (the run's deadline) as
  // well as the stream's own context. A failure to open is kept and given
  // to every later call, and so is a failure to commit. A file's attempt
  // fails to start when its temporary file cannot be made ("open OUTPUT:
  // ...").
  Expected<Writer*> begin(const Context& ctx);
  // Ends the attempt: a file's temporary copy is closed, and removed unless
  // `keep` is set and the close succeeded. Gives the close's error.
  Error end(bool keep);
  // Makes the kept attempt the output: its temporary file is renamed over
  // the output (and removed when that fails); an output written in place is
  // closed. Nothing is written after it.
  Error commit();

  // Whether the output written in place is the stream of the run's error
  // writer (-q -O /dev/stderr): its caller then writes nothing more there.
  bool intoErrorStream() const { return intoErrorStream_; }

  // Whether bytes were handed to an output that cannot take them back
  // (standard output, an output written in place). A write that failed
  // counts: part of it may have gone out.
  bool writtenForGood() const { return handed_; }

 private:
  // The writer of an attempt on a stream: it notes that bytes went out.
  class streamWriter final : public Writer {
   public:
    explicit streamWriter(destination& owner) : owner_(owner) {}
    Error write(std::string_view data) override;
    int fd() const override { return owner_.target_ ? owner_.target_->fd() : -1; }

   private:
    destination& owner_;
  };

  Error open(const Context& ctx);

  const bool toStdout_;
  Writer& stdout_;
  const ownStreams own_;
  const int errorStream_;  // the error writer's descriptor, or -1
  bool intoErrorStream_ = false;
  std::string path_;
  std::string kind_;
  bool opened_ = false;
  bool committed_ = false;
  Error openErr_;
  Error commitErr_;
  Context attempt_ = Context::background();  // the running attempt's
  std::unique_ptr<inPlaceOutput> inPlace_;
  std::unique_ptr<synFile> file_;  // the attempt's temporary file
  Writer* target_ = nullptr;       // the stream, once opened
  streamWriter stream_{*this};
  bool handed_ = false;
};

}  // namespace tw::downloadcmd
