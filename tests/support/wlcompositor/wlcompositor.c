/* A Wayland compositor for the tests: no pixels, only what the program asks
 * a compositor for. It offers wl_output (version 4: name, description, mode,
 * geometry), zwlr_output_manager_v1 (version 3: heads with their modes and
 * serial numbers) and zwlr_gamma_control_manager_v1, and keeps a record a
 * test can read in its state folder:
 *   events        one line per event: "set NAME pid=P entries=N",
 *                 "restore NAME",
 *                 "failed NAME nogamma|held|gone|size|revoked|profile",
 *                 "failed NAME refused MS" (MS: when, monotonic milliseconds),
 *                 "ok K" after the K-th control command (standin.h)
 *   NAME.table    the table NAME shows now: red, green, blue, uint16 each;
 *                 the original (linear) one until a client sets another
 *   control       a FIFO of commands, one a line:
 *                   add NAME SIZE[/EXPECT] [MAKE|MODEL[|SERIAL]]
 *                   remove NAME
 *                   mode NAME WIDTH HEIGHT MHZ
 *                   move NAME X Y
 *                   revoke NAME   ("failed" to the client holding NAME, as
 *                                 when control passes to another client)
 *                   refuse NAME N (the next N controls asked for NAME are
 *                                 refused, as while a monitor sleeps)
 *                   profile NAME on|off  (tables for NAME are refused, as
 *                                 while Hyprland loads a profile itself)
 *                   resources     (writes "resources N": all clients' objects)
 *
 *   wlcompositor SOCKET STATEDIR [--no-gamma] [--hyprland] NAME:SIZE[/EXPECT] ...
 * SOCKET is made in $XDG_RUNTIME_DIR. --no-gamma: no gamma manager, as on
 * GNOME or KDE. --hyprland: a global of Hyprland's own besides, as Hyprland
 * offers (its clients never bind it here). SIZE is the gamma size sent to clients
 * (0: "failed", as for an output without gamma); EXPECT, when given, is the
 * table size it accepts instead, to play a compositor that disagrees with
 * itself. "ready" on stdout once clients can connect; SIGTERM ends it. */

#define _GNU_SOURCE
#include "support/standin.h"
#include "wlr-gamma-control-unstable-v1-server-protocol.h"
#include "wlr-output-management-unstable-v1-server-protocol.h"
#include <wayland-server.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define MAX_OUTPUTS 64
#define MAX_MODES 8

struct output
{
    char name[64], make[64], model[64], serial[64];
    uint32_t size, expect;
    struct standin_mode modes[MAX_MODES];
    int nmodes, current;
    int32_t x, y;
    struct wl_global* global;
    struct wl_list resources; /* wl_output */
    struct wl_list heads; /* zwlr_output_head_v1 */
    struct wl_list head_modes; /* zwlr_output_mode_v1 */
    struct wl_resource* holder; /* the control that holds the table */
    int table_set, removed;
    int refuse; /* controls still to refuse */
    int profile; /* tables refused: the compositor loads a profile itself */
    long removed_at; /* ms, monotonic */
};

static struct wl_display* display;
static struct wl_list managers; /* zwlr_output_manager_v1 */
static uint32_t manager_serial;
static struct output outputs[MAX_OUTPUTS];
static int noutputs;

static void write_table(struct output* o, const uint16_t* table, size_t entries)
{
    char path[512];
    char file[80];
    snprintf(file, sizeof file, "%s.table", o->name);
    standin_state_path(path, sizeof path, file);
    FILE* f = fopen(path, "wb");
    if (!f || fwrite(table, sizeof *table, 3 * entries, f) != 3 * entries)
        perror("wlcompositor: table");
    if (f)
        fclose(f);
}

static void write_original(struct output* o)
{
    uint32_t n = o->expect ? o->expect : 1;
    uint16_t* table = calloc(3 * n, sizeof *table);
    for (uint32_t c = 0; c < 3; ++c)
        for (uint32_t i = 0; i < n; ++i)
            table[c * n + i] = n > 1 ? (uint16_t)((uint64_t)i * 65535 / (n - 1)) : 0;
    write_table(o, table, o->expect ? n : 0);
    free(table);
}

/* ------------------------------------------------------------ gamma control */

static void release(struct output* o)
{
    o->holder = NULL;
    if (!o->removed)
        write_original(o);
    standin_record("restore %s", o->name);
    o->table_set = 0;
}

static void control_gone(struct wl_resource* resource)
{
    struct output* o = wl_resource_get_user_data(resource);
    if (o && o->holder == resource)
        release(o);
}

static void fail(struct wl_resource* control, struct output* o, const char* why)
{
    standin_record("failed %s %s", o ? o->name : "?", why);
    zwlr_gamma_control_v1_send_failed(control);
    if (o && o->holder == control)
        release(o);
    wl_resource_set_user_data(control, NULL); /* inert from now on */
}

static void control_set_gamma(struct wl_client* client, struct wl_resource* resource, int32_t fd)
{
    (void)client;
    struct output* o = wl_resource_get_user_data(resource);
    struct stat st;
    if (!o || o->holder != resource) {
        close(fd);
        return;
    }
    if (o->profile) {
        fail(resource, o, "profile");
        close(fd);
        return;
    }
    size_t bytes = (size_t)o->expect * 3 * sizeof(uint16_t);
    uint16_t* table = malloc(bytes);
    if (fstat(fd, &st) != 0 || (size_t)st.st_size != bytes || pread(fd, table, bytes, 0) != (ssize_t)bytes) {
        fail(resource, o, "size");
    } else {
        write_table(o, table, o->expect);
        o->table_set = 1;
        standin_record("set %s pid=%d entries=%u", o->name, (int)standin_pid(resource), o->expect);
    }
    free(table);
    close(fd);
}

static void destroy_request(struct wl_client* client, struct wl_resource* resource)
{
    (void)client;
    wl_resource_destroy(resource);
}

static const struct zwlr_gamma_control_v1_interface control_impl = { control_set_gamma, destroy_request };

static void manager_get_control(struct wl_client* client, struct wl_resource* manager, uint32_t id,
                                struct wl_resource* output_resource)
{
    struct output* o = wl_resource_get_user_data(output_resource);
    struct wl_resource* control
        = wl_resource_create(client, &zwlr_gamma_control_v1_interface, wl_resource_get_version(manager), id);
    if (!control) {
        wl_client_post_no_memory(client);
        return;
    }
    wl_resource_set_implementation(control, &control_impl, o, control_gone);
    if (!o || o->removed)
        fail(control, o, "gone");
    else if (o->size == 0)
        fail(control, o, "nogamma");
    else if (o->holder)
        fail(control, o, "held");
    else if (o->refuse > 0) {
        char why[32];
        snprintf(why, sizeof why, "refused %ld", standin_now_ms());
        --o->refuse;
        fail(control, o, why);
    } else {
        o->holder = control;
        zwlr_gamma_control_v1_send_gamma_size(control, o->size);
    }
}

static const struct zwlr_gamma_control_manager_v1_interface manager_impl = { manager_get_control, destroy_request };

static void bind_manager(struct wl_client* client, void* data, uint32_t version, uint32_t id)
{
    (void)data;
    struct wl_resource* r = wl_resource_create(client, &zwlr_gamma_control_manager_v1_interface, (int)version, id);
    if (!r) {
        wl_client_post_no_memory(client);
        return;
    }
    wl_resource_set_implementation(r, &manager_impl, NULL, NULL);
}

/* ------------------------------------------------------------------ outputs */

static void output_release(struct wl_client* client, struct wl_resource* resource)
{
    (void)client;
    wl_resource_destroy(resource);
}

static const struct wl_output_interface output_impl = { output_release };

static void unlink_resource(struct wl_resource* resource)
{
    wl_list_remove(wl_resource_get_link(resource));
}

static void send_geometry(struct output* o, struct wl_resource* r)
{
    wl_output_send_geometry(r, o->x, o->y, 520, 290, WL_OUTPUT_SUBPIXEL_UNKNOWN, o->make, o->model,
                            WL_OUTPUT_TRANSFORM_NORMAL);
}

static void send_done(struct wl_resource* r)
{
    if (wl_resource_get_version(r) >= WL_OUTPUT_DONE_SINCE_VERSION)
        wl_output_send_done(r);
}

static void bind_output(struct wl_client* client, void* data, uint32_t version, uint32_t id)
{
    struct output* o = data;
    struct wl_resource* r = wl_resource_create(client, &wl_output_interface, (int)(version < 4 ? version : 4), id);
    if (!r) {
        wl_client_post_no_memory(client);
        return;
    }
    wl_resource_set_implementation(r, &output_impl, o, unlink_resource);
    wl_list_insert(&o->resources, wl_resource_get_link(r));
    send_geometry(o, r);
    for (int i = 0; i < o->nmodes; ++i)
        wl_output_send_mode(r, i == o->current ? WL_OUTPUT_MODE_CURRENT : 0, o->modes[i].width, o->modes[i].height,
                            o->modes[i].refresh);
    if (wl_resource_get_version(r) >= WL_OUTPUT_SCALE_SINCE_VERSION)
        wl_output_send_scale(r, 1);
    if (wl_resource_get_version(r) >= WL_OUTPUT_NAME_SINCE_VERSION) {
        char description[200];
        snprintf(description, sizeof description, "%s %s (%s)", o->make, o->model, o->name);
        wl_output_send_name(r, o->name);
        wl_output_send_description(r, description);
    }
    send_done(r);
}

/* ------------------------------------------------------ output management */

static void head_release(struct wl_client* client, struct wl_resource* resource)
{
    (void)client;
    wl_resource_destroy(resource);
}

static const struct zwlr_output_head_v1_interface head_impl = { head_release };
static const struct zwlr_output_mode_v1_interface head_mode_impl = { head_release };

/* Since version 3 the client releases heads and modes that finished; before
 * it has no request to do so, and the compositor lets go of them itself. */
static void finish(struct wl_resource* r, void (*send_finished)(struct wl_resource*))
{
    send_finished(r);
    wl_list_remove(wl_resource_get_link(r));
    wl_list_init(wl_resource_get_link(r));
    wl_resource_set_user_data(r, NULL);
    if (wl_resource_get_version(r) < ZWLR_OUTPUT_HEAD_V1_RELEASE_SINCE_VERSION)
        wl_resource_destroy(r);
}

static void send_head(struct wl_resource* manager, struct output* o)
{
    struct wl_resource* head = wl_resource_create(wl_resource_get_client(manager), &zwlr_output_head_v1_interface,
                                                  wl_resource_get_version(manager), 0);
    if (!head) {
        wl_client_post_no_memory(wl_resource_get_client(manager));
        return;
    }
    wl_resource_set_implementation(head, &head_impl, o, unlink_resource);
    wl_list_insert(&o->heads, wl_resource_get_link(head));
    zwlr_output_manager_v1_send_head(manager, head);
    zwlr_output_head_v1_send_name(head, o->name);
    zwlr_output_head_v1_send_description(head, o->model);
    for (int i = 0; i < o->nmodes; ++i) {
        struct wl_resource* mode = wl_resource_create(wl_resource_get_client(manager), &zwlr_output_mode_v1_interface,
                                                      wl_resource_get_version(manager), 0);
        if (!mode) {
            wl_client_post_no_memory(wl_resource_get_client(manager));
            return;
        }
        wl_resource_set_implementation(mode, &head_mode_impl, o, unlink_resource);
        wl_list_insert(&o->head_modes, wl_resource_get_link(mode));
        zwlr_output_head_v1_send_mode(head, mode);
        zwlr_output_mode_v1_send_size(mode, o->modes[i].width, o->modes[i].height);
        zwlr_output_mode_v1_send_refresh(mode, o->modes[i].refresh);
        if (i == o->current)
            zwlr_output_head_v1_send_current_mode(head, mode);
    }
    zwlr_output_head_v1_send_enabled(head, 1);
    if (wl_resource_get_version(head) >= ZWLR_OUTPUT_HEAD_V1_MAKE_SINCE_VERSION) {
        zwlr_output_head_v1_send_make(head, o->make);
        zwlr_output_head_v1_send_model(head, o->model);
        if (o->serial[0])
            zwlr_output_head_v1_send_serial_number(head, o->serial);
    }
}

static void bind_output_manager(struct wl_client* client, void* data, uint32_t version, uint32_t id)
{
    (void)data;
    struct wl_resource* r
        = wl_resource_create(client, &zwlr_output_manager_v1_interface, (int)(version < 3 ? version : 3), id);
    if (!r) {
        wl_client_post_no_memory(client);
        return;
    }
    /* The protocol file of our own declares none of its requests: clients here
     * only read heads. */
    wl_resource_set_implementation(r, NULL, NULL, unlink_resource);
    wl_list_insert(&managers, wl_resource_get_link(r));
    for (int i = 0; i < noutputs; ++i)
        if (!outputs[i].removed)
            send_head(r, &outputs[i]);
    zwlr_output_manager_v1_send_done(r, ++manager_serial);
}

static struct output* find(const char* name)
{
    for (int i = noutputs - 1; i >= 0; --i)
        if (!outputs[i].removed && strcmp(outputs[i].name, name) == 0)
            return &outputs[i];
    return NULL;
}

/* NAME, SIZE[/EXPECT] and the identity "MAKE|MODEL[|SERIAL]" or NULL */
static int add_output(const char* name, const char* size, const char* identity)
{
    if (find(name))
        return -1;
    struct output* o;
    STANDIN_TAKE_PLACE(o, outputs, noutputs, MAX_OUTPUTS);
    if (!o)
        return -1;
    memset(o, 0, sizeof *o);
    snprintf(o->name, sizeof o->name, "%s", name);
    char* end;
    o->size = (uint32_t)strtoul(size, &end, 10);
    o->expect = *end == '/' ? (uint32_t)strtoul(end + 1, NULL, 10) : o->size;
    snprintf(o->make, sizeof o->make, "Rampkeeper Test");
    snprintf(o->model, sizeof o->model, "Monitor %s", name);
    if (identity) {
        const char* bar = strchr(identity, '|');
        if (bar) {
            const char* serial = strchr(bar + 1, '|');
            snprintf(o->make, sizeof o->make, "%.*s", (int)(bar - identity), identity);
            snprintf(o->model, sizeof o->model, "%.*s", (int)(serial ? serial - bar - 1 : (long)strlen(bar + 1)),
                     bar + 1);
            if (serial)
                snprintf(o->serial, sizeof o->serial, "%s", serial + 1);
        }
    }
    const struct standin_mode first[] = STANDIN_FIRST_MODES;
    memcpy(o->modes, first, sizeof first);
    o->nmodes = sizeof first / sizeof *first;
    o->x = 1024 * (int32_t)(o - outputs);
    wl_list_init(&o->resources);
    wl_list_init(&o->heads);
    wl_list_init(&o->head_modes);
    write_original(o);
    o->global = wl_global_create(display, &wl_output_interface, 4, o, bind_output);
    struct wl_resource* manager;
    wl_resource_for_each(manager, &managers)
    {
        send_head(manager, o);
        zwlr_output_manager_v1_send_done(manager, ++manager_serial);
    }
    return 0;
}

static void remove_output(struct output* o)
{
    o->removed = 1;
    o->removed_at = standin_now_ms();
    if (o->holder) {
        struct wl_resource* control = o->holder;
        fail(control, o, "gone");
    }
    /* Clients may still bind it for a moment: keep the global, announce its end. */
    wl_global_remove(o->global);
    struct wl_resource *r, *next;
    wl_resource_for_each_safe(r, next, &o->resources)
    {
        wl_list_remove(wl_resource_get_link(r));
        wl_list_init(wl_resource_get_link(r));
        wl_resource_set_user_data(r, NULL);
    }
    /* The head first: a client must let go of its modes with it. */
    wl_resource_for_each_safe(r, next, &o->heads) finish(r, zwlr_output_head_v1_send_finished);
    wl_resource_for_each_safe(r, next, &o->head_modes) finish(r, zwlr_output_mode_v1_send_finished);
    wl_resource_for_each(r, &managers) zwlr_output_manager_v1_send_done(r, ++manager_serial);
}

static void set_mode(struct output* o, int32_t width, int32_t height, int32_t refresh)
{
    const int i = standin_mode_index(o->modes, &o->nmodes, MAX_MODES, width, height, refresh);
    if (i < 0)
        return;
    o->current = i;
    struct wl_resource* r;
    wl_resource_for_each(r, &o->resources)
    {
        wl_output_send_mode(r, WL_OUTPUT_MODE_CURRENT, width, height, refresh);
        send_done(r);
    }
}

/* ---------------------------------------------------------------- commands */

static int run_command(char* line)
{
    char* rest = NULL;
    char* command = standin_first(line, &rest);
    if (!command)
        return 0;
    /* add's identity, its last word, may hold blanks */
    char* args[4] = { 0 };
    const int n = standin_split(rest, args, strcmp(command, "add") == 0 ? 3 : 4);
    struct output* o = n > 0 ? find(args[0]) : NULL;
    if (n >= 2 && strcmp(command, "add") == 0) {
        add_output(args[0], args[1], args[2]);
    } else if (n >= 1 && strcmp(command, "remove") == 0 && o) {
        remove_output(o);
    } else if (n >= 4 && strcmp(command, "mode") == 0 && o) {
        set_mode(o, atoi(args[1]), atoi(args[2]), atoi(args[3]));
    } else if (n >= 3 && strcmp(command, "move") == 0 && o) {
        o->x = atoi(args[1]);
        o->y = atoi(args[2]);
        struct wl_resource* r;
        wl_resource_for_each(r, &o->resources)
        {
            send_geometry(o, r);
            send_done(r);
        }
    } else if (n >= 1 && strcmp(command, "revoke") == 0 && o && o->holder) {
        fail(o->holder, o, "revoked");
    } else if (n >= 2 && strcmp(command, "refuse") == 0 && o) {
        o->refuse = atoi(args[1]);
    } else if (n >= 2 && strcmp(command, "profile") == 0 && o) {
        o->profile = strcmp(args[1], "on") == 0;
    } else {
        return 0;
    }
    return 1;
}

/* A global of Hyprland's own, by name only: no client here binds it. */
static const struct wl_interface hyprland_global_interface = { "hyprland_ctm_control_manager_v1", 1, 0, NULL, 0, NULL };

static void bind_nothing(struct wl_client* client, void* data, uint32_t version, uint32_t id)
{
    (void)data;
    struct wl_resource* r = wl_resource_create(client, &hyprland_global_interface, (int)version, id);
    if (!r)
        wl_client_post_no_memory(client);
}

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: wlcompositor SOCKET STATEDIR NAME:SIZE[/EXPECT] ...\n");
        return 2;
    }
    display = standin_open("wlcompositor", argv[1], argv[2], run_command);
    if (!display)
        return 1;
    wl_list_init(&managers);
    wl_global_create(display, &zwlr_output_manager_v1_interface, 3, NULL, bind_output_manager);
    int gamma = 1;
    for (int i = 3; i < argc; ++i) {
        char name[64];
        if (strcmp(argv[i], "--no-gamma") == 0) {
            gamma = 0;
            continue;
        }
        if (strcmp(argv[i], "--hyprland") == 0) {
            wl_global_create(display, &hyprland_global_interface, 1, NULL, bind_nothing);
            continue;
        }
        const char* colon = strchr(argv[i], ':');
        if (!colon || colon == argv[i] || (size_t)(colon - argv[i]) >= sizeof name) {
            fprintf(stderr, "wlcompositor: bad output %s\n", argv[i]);
            return 2;
        }
        snprintf(name, sizeof name, "%.*s", (int)(colon - argv[i]), argv[i]);
        add_output(name, colon + 1, NULL);
    }
    if (gamma)
        wl_global_create(display, &zwlr_gamma_control_manager_v1_interface, 1, NULL, bind_manager);
    standin_run();
    return 0;
}
