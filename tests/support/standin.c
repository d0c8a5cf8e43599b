/*
 * Runs the skeleton every test compositor shares, with all of its state in file-static variables.
 * standin_open records the caller's name, state folder and command callback, starts an empty
 * events file, makes the control FIFO, opens the Wayland socket and hooks the FIFO and
 * SIGTERM/SIGINT into the display's event loop. standin_run then serves until a signal ends the
 * loop. Each complete line from the FIFO goes through read_commands to run_command, which answers
 * "resources" itself, hands anything else to the callback, flushes the clients and appends "ok K".
 */
#define _GNU_SOURCE
#include "standin.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static const char* who = "compositor";
static const char* state_dir;
static struct wl_display* display;
static standin_command_fn run_own;
static int events_fd = -1;
static int control_fd = -1;
static unsigned commands;
static char command_buffer[8192];
static size_t command_length;
/* The FIFO reader and the two signal handlers, removed together once wl_display_run returns. */
static struct wl_event_source* sources[3];

long standin_now_ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

void standin_record(const char* format, ...)
{
    char line[2048];
    va_list args;
    va_start(args, format);
    /* n is the length the whole line would need; a longer one is cut to 2046 characters so the
       newline still fits, giving a write of 2047 bytes. */
    int n = vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    if (n < 0)
        return;
    if (n > (int)sizeof line - 2)
        n = sizeof line - 2;
    line[n++] = '\n';
    /* One write per line into a file opened with O_APPEND, so each event lands whole at its end. */
    if (write(events_fd, line, (size_t)n) != n)
        fprintf(stderr, "%s: events: %s\n", who, strerror(errno));
}

void standin_state_path(char* path, size_t room, const char* file)
{
    snprintf(path, room, "%s/%s", state_dir, file);
}

pid_t standin_pid(struct wl_resource* resource)
{
    pid_t pid = 0;
    wl_client_get_credentials(wl_resource_get_client(resource), &pid, NULL, NULL);
    return pid;
}

int standin_split(char* line, char** words, int max)
{
    int n = 0;
    char* p = line;
    while (n < max) {
        while (*p == ' ')
            ++p;
        if (!*p)
            break;
        words[n++] = p;
        /* With max 2, "  mode DP-1 800 600" gives "mode" and "DP-1 800 600": the last word is
           never cut at its blanks. */
        if (n == max)
            break; /* the rest of the line */
        while (*p && *p != ' ')
            ++p;
        if (*p)
            *p++ = '\0';
    }
    return n;
}

int standin_mode_index(struct standin_mode* modes, int* count, int max, int32_t width, int32_t height, int32_t refresh)
{
    for (int i = 0; i < *count; ++i)
        if (modes[i].width == width && modes[i].height == height && modes[i].refresh == refresh)
            return i;
    if (*count == max)
        return -1;
    modes[*count] = (struct standin_mode) { width, height, refresh };
    return (*count)++;
}

char* standin_first(char* line, char** rest)
{
    char* word = NULL;
    if (standin_split(line, &word, 1) == 0)
        return NULL;
    *rest = word + strcspn(word, " ");
    if (**rest)
        *(*rest)++ = '\0';
    return word;
}

void standin_copy(char* to, size_t room, const char* from)
{
    /* room must be at least 1, since room - 1 bytes plus the terminator are written. */
    size_t n = strnlen(from, room - 1);
    memcpy(to, from, n);
    to[n] = '\0';
}

static enum wl_iterator_result count_resource(struct wl_resource* resource, void* data)
{
    (void)resource;
    ++*(long*)data;
    return WL_ITERATOR_CONTINUE;
}

static void run_command(char* line)
{
    if (strcmp(line, "resources") == 0) {
        long count = 0;
        struct wl_list* clients = wl_display_get_client_list(display);
        struct wl_client* client;
        wl_client_for_each(client, clients) wl_client_for_each_resource(client, count_resource, &count);
        standin_record("resources %ld", count);
    } else if (!run_own(line)) {
        fprintf(stderr, "%s: bad command: %s\n", who, line);
    }
    /* Flushed before the "ok" line, so a test that sees "ok K" knows the command's events were
       already sent to the clients. */
    wl_display_flush_clients(display);
    standin_record("ok %u", ++commands);
}

static int read_commands(int fd, uint32_t mask, void* data)
{
    (void)mask;
    (void)data;
    for (;;) {
        /* The FIFO is non-blocking, so this loop ends when read returns -1 with nothing left, or
           0. For "add A\nrem" it runs "add A" and keeps the 3 bytes "rem" at the buffer's start
           for the next read. */
        ssize_t got = read(fd, command_buffer + command_length, sizeof command_buffer - 1 - command_length);
        if (got <= 0)
            break;
        command_length += (size_t)got;
        char* newline;
        while ((newline = memchr(command_buffer, '\n', command_length))) {
            *newline = '\0';
            run_command(command_buffer);
            size_t used = (size_t)(newline - command_buffer) + 1;
            memmove(command_buffer, newline + 1, command_length - used);
            command_length -= used;
        }
        /* 8191 bytes with no newline are dropped whole, and reading goes on from an empty buffer. */
        if (command_length == sizeof command_buffer - 1)
            command_length = 0; /* a line that long is no command */
    }
    return 0;
}

static int terminate(int signal, void* data)
{
    (void)signal;
    (void)data;
    wl_display_terminate(display);
    return 0;
}

struct wl_display* standin_open(const char* name, const char* socket, const char* folder, standin_command_fn run)
{
    who = name;
    state_dir = folder;
    run_own = run;
    char path[512];
    standin_state_path(path, sizeof path, "events");
    /* O_TRUNC gives each run an events file without the lines of an earlier one. */
    events_fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    standin_state_path(path, sizeof path, "control");
    /* A FIFO left from an earlier run is removed first, since mkfifo fails on an existing path. */
    unlink(path);
    if (events_fd < 0 || mkfifo(path, 0600) != 0) {
        fprintf(stderr, "%s: state folder %s: %s\n", who, folder, strerror(errno));
        return NULL;
    }
    /* Read and write: the FIFO never reports an end when a writer closes. */
    control_fd = open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    display = wl_display_create();
    if (!display || wl_display_add_socket(display, socket) != 0) {
        fprintf(stderr, "%s: cannot create socket %s (XDG_RUNTIME_DIR=%s)\n", who, socket,
                getenv("XDG_RUNTIME_DIR") ? getenv("XDG_RUNTIME_DIR") : "unset");
        return NULL;
    }
    struct wl_event_loop* loop = wl_display_get_event_loop(display);
    sources[0] = wl_event_loop_add_fd(loop, control_fd, WL_EVENT_READABLE, read_commands, NULL);
    sources[1] = wl_event_loop_add_signal(loop, SIGTERM, terminate, NULL);
    sources[2] = wl_event_loop_add_signal(loop, SIGINT, terminate, NULL);
    return display;
}

void standin_run(void)
{
    printf("ready\n");
    fflush(stdout);
    wl_display_run(display);
    wl_display_destroy_clients(display);
    for (size_t i = 0; i < sizeof sources / sizeof *sources; ++i)
        wl_event_source_remove(sources[i]);
    wl_display_destroy(display);
    close(control_fd);
}
