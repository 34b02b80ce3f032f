// The files the program writes: the reports (--json, --junit) and the bus
// trace (--trace). Each is checked when the program starts, before anything
// is made, and refused there when it could not be written safely; it is then
// written as careful Unix tools write their output:
//  - a character device or a FIFO (/dev/null, /dev/stdout, a named pipe) is
//    written in place and stays what it is; a FIFO needs a reader at
//    start-up, so that the program never waits for one;
//  - anything else is made as a new file in the folder that will hold it,
//    under a name no one can guess (an unnamed O_TMPFILE file, or where the
//    file system has none, O_EXCL at a random name), and renamed over the
//    name when whole: the name holds the old file or the new one, never a
//    part, and a killed run leaves nothing beside it. A new file gets 0666
//    less the umask; a file that was there keeps its mode and owner;
//  - the user's own symlinks are followed (the file a link names gets the
//    output, the link stays). In a sticky folder that every user may write
//    (/tmp), a symlink, FIFO or file at the name, or on the way to it, that
//    belongs neither to this user nor to the folder's owner is refused,
//    whatever the machine's protected_symlinks/fifos/regular settings.
#pragma once
#include <string>

// Checks the file `path` given to `option` ("--json"), `what` naming it in
// messages ("the report", "the trace file"). Returns "" when it can be
// written, else the line that says why not ("cannot write the report 'x':
// it is a folder"): a folder, a block device, a socket, a FIFO that no
// program reads, a file this user may not write, a name the folder cannot
// take (too long, no such folder, no right to create it), something another
// user planted (see above), or a file that an option checked before names.
std::string out_file_check(const char *option, const char *what, const std::string &path);

// Writes `text` as the whole of the file `path` (checked at start-up, or now
// if it was not). `final` false is a rewrite while the run goes on: a device
// or FIFO does not get it (it gets the text once, at the end; a second final
// write finds it written). Returns false after saying why on standard error,
// with errno set.
bool write_whole(const std::string &path, const std::string &text, bool final = true);

// Whether `path` (checked at start-up) is written in place, and so only once.
bool out_file_in_place(const std::string &path);

// A file written as the run goes (the trace), checked at start-up: returns a
// descriptor of its own for the writer (who closes it), or -1 with errno.
int out_file_stream(const std::string &path);
// Puts a streamed file in place once its writer has closed it; false after
// saying why on standard error. Later calls return the same.
bool out_file_finish(const std::string &path);
