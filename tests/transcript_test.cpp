// The screen as a transcript: each line as the screen last showed it, no
// control sequences, and a prompt written while the program waits at it.
#include <gtest/gtest.h>

#include "platform/transcript.h"

namespace {

// One thing the console does to the transcript.
struct Step {
    // PUT and NOTICE use the step's text. CLEAR, SHOW and FINISH ignore it, so the table gives ""
    // for them.
    enum { PUT, CLEAR, SHOW, NOTICE, FINISH } what;
    std::string text;
};

// The steps run in order on one transcript, and written is all they send out together. Text still
// held at the end is not part of it, which is why "held" with no line end expects "".
struct Case {
    const char *name;
    std::vector<Step> steps;
    std::string written;
};

} // namespace

TEST(TranscriptSteps, EachLineAsTheScreenLastShowedIt) {
    // A carriage return or backspace moves the column and erases nothing: "count 9" covers seven
    // of the eight characters of "count 10", so the last 0 stays and gives "count 90". After a
    // SHOW, an answer that only extends the line adds just its new part, but "hex ? 1" turned into
    // "hex ? 20" no longer begins with what was written, so the whole line is written again below.
    // Of the 5000 letters, 4096 go out with a line end and the other 904 stay held.
    const Case cases[] = {
        {"plain lines", {{Step::PUT, "one\ntwo\n"}}, "one\ntwo\n"},
        {"backspaces overwrite", {{Step::PUT, "abc\b\bXY\n"}}, "aXY\n"},
        {"a backspace at the start stays there", {{Step::PUT, "\b\bab\n"}}, "ab\n"},
        {"a carriage return rewrites the line", {{Step::PUT, "count 1\rcount 2\n"}}, "count 2\n"},
        {"a shorter rewrite keeps the rest", {{Step::PUT, "count 10\rcount 9\n"}}, "count 90\n"},
        {"blanks at the end are dropped", {{Step::PUT, "test ... pass    \n"}}, "test ... pass\n"},
        {"the synchronous sweep ends as its result",
         {{Step::PUT, "sync ...      \b\b\b\b\bP=1\b\b\bP=2\b\b\b     \b\b\b\b\bpass\n"}},
         "sync ... pass\n"},
        {"a line not ended is held", {{Step::PUT, "held"}}, ""},
        {"a clear ends the line and is an empty line",
         {{Step::PUT, "menu\n ? 4"}, {Step::CLEAR, ""}, {Step::PUT, "banner\n"}},
         "menu\n ? 4\n\nbanner\n"},
        {"a clear at a line's start is one empty line",
         {{Step::PUT, "a\n"}, {Step::CLEAR, ""}, {Step::PUT, "b\n"}},
         "a\n\nb\n"},
        {"control bytes are dropped", {{Step::PUT, "a\x1b[2Jb\x07\x7f\n"}}, "a[2Jb\n"},
        {"a prompt is shown while waited at, the answer follows on its line",
         {{Step::PUT, "\n ? "}, {Step::SHOW, ""}, {Step::PUT, "4\n"}},
         "\n ? 4\n"},
        {"showing twice writes nothing more",
         {{Step::PUT, " ? "}, {Step::SHOW, ""}, {Step::SHOW, ""}},
         " ? "},
        {"a blank shown is kept",
         {{Step::PUT, " ? "}, {Step::SHOW, ""}, {Step::PUT, "\n"}},
         " ? \n"},
        {"a shown line that changes follows on a line of its own",
         {{Step::PUT, "hex ? 1"}, {Step::SHOW, ""}, {Step::PUT, "\b \b20\n"}},
         "hex ? 1\nhex ? 20\n"},
        {"notices go before the line not ended",
         {{Step::PUT, "\n ? "}, {Step::NOTICE, "SCSI ID 6 is doubled"}, {Step::PUT, "q\n"}},
         "\nSCSI ID 6 is doubled\n ? q\n"},
        {"notices after a shown prompt write it again below",
         {{Step::PUT, " ? "}, {Step::SHOW, ""}, {Step::NOTICE, "warn\x1b"}, {Step::PUT, "q\n"}},
         " ? \nwarn\n ? q\n"},
        {"the end of the run ends the last line",
         {{Step::PUT, "last"}, {Step::FINISH, ""}},
         "last\n"},
        {"the end of the run after a line's end adds nothing",
         {{Step::PUT, "last\n"}, {Step::FINISH, ""}},
         "last\n"},
        {"a line of runaway text is broken",
         {{Step::PUT, std::string(5000, 'a')}},
         std::string(4096, 'a') + "\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A transcript keeps its unfinished line between calls, so each case needs a new one or
        // held text would run into the next case.
        Transcript t;
        std::string out;
        for (const Step &s : c.steps) {
            switch (s.what) {
            case Step::PUT: t.put(s.text.data(), s.text.size(), out); break;
            case Step::CLEAR: t.clear(out); break;
            case Step::SHOW: t.show(out); break;
            // One notice per step, given without a line end, which the expected text shows being
            // added.
            case Step::NOTICE: t.notices({s.text}, out); break;
            case Step::FINISH: t.finish(out); break;
            }
        }
        // Compared once after the last step, so a case doesn't pin which call wrote which part. A
        // mismatch doesn't stop the loop, and the trace names the case.
        EXPECT_EQ(out, c.written);
    }
}
