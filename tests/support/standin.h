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
#include <sys/types.h>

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
