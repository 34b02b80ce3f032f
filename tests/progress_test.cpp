// The progress line: the command's time as hours, minutes and seconds, its
// count with the right noun, the failed ones, and the rate.
#include <gtest/gtest.h>

#include "platform/progress.h"

TEST(ProgressSteps, TheLineSaysTimeCountFailuresAndRate) {
    struct Case {
        int key;
        double elapsed_s;
        unsigned long done, failed;
        const char *line;
    };
    const Case cases[] = {
        {'4', 3723.9, 1, 0, "v16test 1:02:03  automatic test: 1 pass, 0 failed, 0.00 passes/s"},
        {'4', 100.0, 291, 2,
         "v16test 0:01:40  automatic test: 291 passes, 2 failed, 2.91 passes/s"},
        {'4', 0.0, 0, 0, "v16test 0:00:00  automatic test: 0 passes, 0 failed, 0.00 passes/s"},
        {'l', 2.0, 2000000, 1,
         "v16test 0:00:02  l loop: 2000000 commands, 1 failed, 1000000 commands/s"},
        {'l', 4.0, 200, 0, "v16test 0:00:04  l loop: 200 commands, 0 failed, 50.0 commands/s"},
        {'t', 10.0, 55, 0, "v16test 0:00:10  target mode: 55 served, 0 failed, 5.50 commands/s"},
        {'t', 36000.0, 1, 0, "v16test 10:00:00  target mode: 1 served, 0 failed, 0.00 commands/s"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(progress_line(c.key, c.elapsed_s, c.done, c.failed), c.line);
}
