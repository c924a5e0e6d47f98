// Checked output for the subcommands: standard output or a file of their
// own, every write and the final flush checked, so that a full disk or a
// vanished file ends the tool with the system's reason instead of a summary
// that claims what was never written.
#ifndef VEXOCAN_OUTPUT_FILE_H
#define VEXOCAN_OUTPUT_FILE_H

#include <cstdio>
#include <string>
#include <string_view>

namespace vexocan {

class OutputFile {
public:
    OutputFile();  // standard output
    ~OutputFile();
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    // Creates path and writes there from now on. exclusive: a file that
    // exists already is an error (the creation is atomic, so two runs never
    // share a log). false with *why set ("cannot create PATH: REASON").
    bool create(const std::string &path, bool exclusive, std::string *why);

    const std::string &name() const { return name_; }  // "standard output" or the path
    // Buffered; false once any write or flush failed (later ones are not tried).
    bool write(std::string_view text);
    bool flush();
    // Flushes and, for a file, closes it; false if anything failed.
    bool close();
    bool ok() const { return errno_ == 0; }
    // "writing NAME: REASON" after a failure; for standard output the final
    // check (finishStandardOutput) then stays silent.
    std::string error() const;

private:
    bool fail();

    FILE *file_;
    bool owned_ = false;
    int errno_ = 0;
    std::string name_ = "standard output";
};

// Flushes standard output at the end of a subcommand: false, with the
// reason on standard error as "vexocan CMD: writing standard output: ...",
// if anything it printed was lost.
bool finishStandardOutput(const std::string &cmd);

}  // namespace vexocan

#endif
