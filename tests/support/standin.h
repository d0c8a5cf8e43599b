/* What the compositors of the tests' own (wlcompositor/, kwincompositor/)
 * share: the state folder a test reads and writes (compositorprocess.h),
 * the commands that come through it one line at a time, and the run until
 * SIGTERM. In the state folder:
 *   events    one line per event (standin_record), and "ok K" once the K-th
 *             command has been carried out and its clients told
 *   control   the FIFO the commands come through
 * One command every compositor takes: "resources" writes "resources N", the
 * objects all clients hold. */

#pragma once

#include <wayland-server.h>

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

/* An output's mode as a test sets it. */
struct standin_mode
{
    int32_t width, height, refresh; /* refresh in mHz */
};

/* The two modes every output offers until a test gives it others. */
#define STANDIN_FIRST_MODES                                                                                            \
    {                                                                                                                  \
        { 1024, 768, 60000 },                                                                                          \
        {                                                                                                              \
            800, 600, 60000                                                                                            \
        }                                                                                                              \
    }

/* The index of the mode in modes (count of them, room for max), added at
 * the end when it is not there; -1 when there is no room. */
int standin_mode_index(struct standin_mode* modes, int* count, int max, int32_t width, int32_t height, int32_t refresh);

/* Outputs come and go by the hundred in the tests: the place of one that
 * went a while ago (its fields removed, removed_at in standin_now_ms and
 * global) is used again, the global destroyed only then, when no client can
 * still be about to bind it. Sets place to a free place of table (count in
 * use, at most max), NULL when it is full. */
#define STANDIN_TAKE_PLACE(place, table, count, max)                                                                   \
    do {                                                                                                               \
        (place) = NULL;                                                                                                \
        for (int i_ = 0; i_ < (count) && !(place); ++i_)                                                               \
            if ((table)[i_].removed && standin_now_ms() - (table)[i_].removed_at > 2000)                               \
                (place) = &(table)[i_];                                                                                \
        if ((place) && (place)->global)                                                                                \
            wl_global_destroy((place)->global);                                                                        \
        else if (!(place) && (count) < (max))                                                                          \
            (place) = &(table)[(count)++];                                                                             \
    } while (0)

/* The compositor's own commands: true when line was one of them. */
typedef int (*standin_command_fn)(char* line);

/* Makes the state folder's files and the socket in $XDG_RUNTIME_DIR; name
 * starts the lines on stderr. NULL, with the reason on stderr, when they
 * cannot be made. */
struct wl_display* standin_open(const char* name, const char* socket, const char* state_dir, standin_command_fn run);
/* Says "ready" on stdout, runs until SIGTERM or SIGINT, and ends every
 * client and the display. */
void standin_run(void);

/* One line into the events file. */
void standin_record(const char* format, ...) __attribute__((format(printf, 1, 2)));
/* The path of a file in the state folder. */
void standin_state_path(char* path, size_t room, const char* file);
/* Milliseconds on the monotonic clock. */
long standin_now_ms(void);
/* The process of the resource's client. */
pid_t standin_pid(struct wl_resource* resource);

/* The first word of line (a command), cut off there; *rest is what follows.
 * NULL for a blank line. */
char* standin_first(char* line, char** rest);
/* Splits line at blanks into at most max words, the last of which takes the
 * rest of the line, blanks and all; returns how many. */
int standin_split(char* line, char** words, int max);
/* Copies from into to, cut to fit and always terminated. */
void standin_copy(char* to, size_t room, const char* from);
