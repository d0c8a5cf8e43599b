/* A stand-in for KWin's output management for the tests: no pixels, only
 * the output devices (kde_output_device_v2, as globals or through
 * kde_output_device_registry_v2, or both) and kde_output_management_v2. It
 * keeps a record a test can read in its state folder:
 *   events       one line per event:
 *                  "config C pid=P"                  a configuration made
 *                  "set_icc_profile_path C NAME PATH"
 *                  "set_color_profile_source C NAME SOURCE"
 *                  "other C REQUEST"                 any other request on it
 *                  "applied C", "failed C REASON"
 *                  "ok K" after the K-th control command (standin.h)
 *   NAME.state   "PATH\nSOURCE\n": the colour profile the output has now
 *   control      a FIFO of commands, one a line:
 *                  add NAME [edid=FILE] [edid64=TEXT] [make=M] [model=M]
 *                      [serial=S] [caps=N] [source=N] [icc=PATH] [enabled=0|1]
 *                  remove NAME
 *                  mode NAME WIDTH HEIGHT MHZ
 *                  enable NAME 0|1
 *                  foreign NAME SOURCE PATH    another program's change
 *                                              (PATH "-": none; may hold blanks)
 *                  fail [REASON]               the next apply fails
 *                  resources                   writes "resources N"
 *
 *   kwincompositor SOCKET STATEDIR [--devices globals|registry|both]
 *                  [--device-version N] [--management-version N]
 * SOCKET is made in $XDG_RUNTIME_DIR. The versions are the globals' (device
 * 21 and management 12 unless given; management 0: none). "ready" on stdout
 * once clients can connect; SIGTERM ends it. */

#define _GNU_SOURCE
#include "kde-output-device-v2-server-protocol.h"
#include "kde-output-management-v2-server-protocol.h"
#include "support/standin.h"
#include <wayland-server.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Upper bound on entries in outputs; add_output gives up once STANDIN_TAKE_PLACE finds no room. */
#define MAX_OUTPUTS 64
/* Bounds both an output's mode table and each device's mode objects, whose indices line up one to
   one. */
#define MAX_MODES 8
/* At most this many distinct outputs per configuration; change_for returns NULL past it, and the
   request is then only recorded. */
#define MAX_CHANGES 16

/* One monitor. After "remove" it keeps its slot with removed set, so find and new registry binds
   skip it, while late binds of its global get an inert device. */
struct output
{
    /* name is the command key, the state file's stem, and is sent as both the uuid and the name
       event. */
    char name[64], make[64], model[64], serial[64];
    char edid[2048]; /* base64, as sent */
    /* The profile path sent in icc_profile_path; an empty string stands for none, as "foreign NAME
       SOURCE -" sets it. */
    char icc[1024];
    /* caps is sent as the capabilities bitmask (ICC profile capability unless caps= is given);
       source is the colour profile source value. */
    uint32_t caps, source;
    /* While zero, send_current_mode sends nothing. */
    int enabled;
    struct standin_mode modes[MAX_MODES];
    /* nmodes counts the filled modes entries; current indexes the one reported as current. */
    int nmodes, current;
    /* Null unless globals are in use; after removal it is withdrawn with wl_global_remove but
       never destroyed here. */
    struct wl_global* global; /* as a global of its own */
    /* Every live device of this output, linked through struct device's link; remove_output empties
       it. */
    struct wl_list devices; /* struct device */
    int removed;
    /* Milliseconds from standin_now_ms at the moment of removal. */
    long removed_at;
};

/* One client's device object for an output. */
struct device
{
    /* When null, link points at itself, so device_gone can unlink it whether or not it was ever
       attached. */
    struct output* output; /* null once the output went */
    /* Owns this struct: device_gone frees it whenever the resource goes, including when the client
       disconnects. */
    struct wl_resource* resource;
    /* Null entries are modes this client has not yet been told of; send_new_modes fills them. */
    struct wl_resource* modes[MAX_MODES];
    struct wl_list link;
};

/* A pending profile edit for one output, stored by a configuration and carried out only by its
   apply. */
struct change
{
    struct output* output;
    /* Only flagged fields overwrite the output, so setting just the source leaves the path as it
       was. */
    int has_path, has_source;
    char path[1024];
    uint32_t source;
};

/* User data of one kde_output_configuration_v2 resource, freed by configuration_gone. */
struct configuration
{
    /* 1-based and taken from configurations, so every events line of one configuration carries the
       same C. */
    unsigned number;
    /* Set by the first apply; a second apply is a protocol error. */
    int applied;
    struct change changes[MAX_CHANGES];
    int nchanges;
};

static struct wl_display* display;
static struct output outputs[MAX_OUTPUTS];
static int noutputs;
/* Bound registry resources, linked through their wl_resource links; add_output announces new
   outputs to each, and unlink_resource drops them on destruction. */
static struct wl_list registries; /* kde_output_device_registry_v2 resources */
/* From --devices: "globals" gives 1,0, "registry" gives 0,1, and any other value, such as "both",
   gives 1,1. */
static int use_globals = 1, use_registry = 0;
/* device_version is also the version of the registry global. */
static uint32_t device_version = 21, management_version = 12;
static unsigned configurations;
/* One-shot: set by the "fail" command and cleared by the next apply, whichever configuration that
   is. */
static int fail_next;
static char fail_reason[256];

/* Rewrites NAME.state as the icc path line then the source in decimal; a failure is only reported
   on stderr. */
static void write_state(struct output* o)
{
    /* file holds a 63-byte name plus ".state" and the terminator. */
    char file[80], path[512];
    snprintf(file, sizeof file, "%s.state", o->name);
    standin_state_path(path, sizeof path, file);
    FILE* f = fopen(path, "w");
    if (!f || fprintf(f, "%s\n%u\n", o->icc, o->source) < 0)
        perror("kwincompositor: state");
    if (f)
        fclose(f);
}

/* Standard padded base64, truncated to whole 4-character groups that fit in room; e.g. the bytes
   "Ma" (0x4D 0x61) give "TWE=". */
static void base64(const unsigned char* data, size_t size, char* out, size_t room)
{
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t o = 0;
    /* o + 5 < room leaves space for one more group and the terminator; with room below 6 nothing
       is encoded. */
    for (size_t i = 0; i < size && o + 5 < room; i += 3) {
        /* Bytes past the end count as zero; only the padding below shows they were absent. */
        uint32_t v = (uint32_t)data[i] << 16 | (i + 1 < size ? (uint32_t)data[i + 1] << 8 : 0)
            | (i + 2 < size ? data[i + 2] : 0);
        out[o++] = digits[v >> 18 & 63];
        out[o++] = digits[v >> 12 & 63];
        out[o++] = i + 1 < size ? digits[v >> 6 & 63] : '=';
        out[o++] = i + 2 < size ? digits[v & 63] : '=';
    }
    /* Empty input gives an empty string; room must be at least 1. */
    out[o] = '\0';
}

/* ------------------------------------------------------------ devices */

static int version_of(struct device* d)
{
    return wl_resource_get_version(d->resource);
}

/* Announces the modes this client has no object for yet. */
static void send_new_modes(struct device* d)
{
    /* Creates objects only for modes this client lacks, so after set_mode adds one, a second call
       announces just that mode. */
    struct output* o = d->output;
    for (int i = 0; i < o->nmodes; ++i) {
        if (d->modes[i])
            continue;
        struct wl_client* client = wl_resource_get_client(d->resource);
        /* Id 0 makes a server-side object, introduced to the client by the mode event that
           follows. */
        d->modes[i] = wl_resource_create(client, &kde_output_device_mode_v2_interface, version_of(d), 0);
        if (!d->modes[i]) {
            /* Stops at the first failure; later modes stay unannounced until a later call. */
            wl_client_post_no_memory(client);
            return;
        }
        /* Mode objects take no requests here, hence no implementation. */
        wl_resource_set_implementation(d->modes[i], NULL, NULL, NULL);
        kde_output_device_v2_send_mode(d->resource, d->modes[i]);
        kde_output_device_mode_v2_send_size(d->modes[i], o->modes[i].width, o->modes[i].height);
        kde_output_device_mode_v2_send_refresh(d->modes[i], o->modes[i].refresh);
    }
}

static void send_current_mode(struct device* d)
{
    /* Nothing is sent while the output is disabled or its current mode has no object for this
       client. */
    if (d->output->enabled && d->modes[d->output->current])
        kde_output_device_v2_send_current_mode(d->resource, d->modes[d->output->current]);
}

static void send_profile(struct device* d)
{
    /* Each profile event goes only to clients bound at a version that has it. */
    if (version_of(d) >= KDE_OUTPUT_DEVICE_V2_ICC_PROFILE_PATH_SINCE_VERSION)
        kde_output_device_v2_send_icc_profile_path(d->resource, d->output->icc);
    if (version_of(d) >= KDE_OUTPUT_DEVICE_V2_COLOR_PROFILE_SOURCE_SINCE_VERSION)
        kde_output_device_v2_send_color_profile_source(d->resource, d->output->source);
}

/* Sends an output's complete state, closed by one done, for a freshly bound or announced device. */
static void send_all(struct device* d)
{
    struct output* o = d->output;
    /* Outputs sit side by side by array index: the third (index 2) is at x = 2048; the physical
       size is 520 by 290 mm. */
    kde_output_device_v2_send_geometry(d->resource, 1024 * (int32_t)(o - outputs), 0, 520, 290, 0, o->make, o->model,
                                       0);
    /* Modes come before current_mode because that event names a mode object. */
    send_new_modes(d);
    send_current_mode(d);
    kde_output_device_v2_send_scale(d->resource, wl_fixed_from_int(1));
    /* An empty string when neither edid= nor edid64= was given. */
    kde_output_device_v2_send_edid(d->resource, o->edid);
    kde_output_device_v2_send_enabled(d->resource, o->enabled);
    kde_output_device_v2_send_uuid(d->resource, o->name);
    kde_output_device_v2_send_serial_number(d->resource, o->serial);
    kde_output_device_v2_send_eisa_id(d->resource, "");
    kde_output_device_v2_send_capabilities(d->resource, o->caps);
    if (version_of(d) >= KDE_OUTPUT_DEVICE_V2_NAME_SINCE_VERSION)
        kde_output_device_v2_send_name(d->resource, o->name);
    send_profile(d);
    kde_output_device_v2_send_done(d->resource);
}

/* Destructor of device resources; frees the struct whether the client released it or vanished. */
static void device_gone(struct wl_resource* resource)
{
    struct device* d = wl_resource_get_user_data(resource);
    wl_list_remove(&d->link);
    free(d);
}

static void release_request(struct wl_client* client, struct wl_resource* resource)
{
    (void)client;
    /* Destroying runs device_gone, which unlinks and frees the device. */
    wl_resource_destroy(resource);
}

static const struct kde_output_device_v2_interface device_impl = { release_request };

/* o null: an inert object, for a device bound after its output went. */
static struct device* make_device(struct wl_client* client, struct output* o, int version, uint32_t id)
{
    /* calloc leaves every modes entry null, so send_new_modes announces all modes on first use. */
    struct device* d = calloc(1, sizeof *d);
    if (d)
        d->resource = wl_resource_create(client, &kde_output_device_v2_interface, version, id);
    /* Covers both failed allocations; free(NULL) is a no-op when calloc failed. */
    if (!d || !d->resource) {
        free(d);
        wl_client_post_no_memory(client);
        return NULL;
    }
    d->output = o;
    wl_resource_set_implementation(d->resource, &device_impl, d, device_gone);
    /* An inert device gets a self-linked node so device_gone can unlink it like any other. */
    if (o)
        wl_list_insert(&o->devices, &d->link);
    else
        wl_list_init(&d->link);
    return d;
}

/* A global withdrawn by remove_output can still be bound for a while; such a bind gets an inert
   device that receives no events. */
static void bind_device(struct wl_client* client, void* data, uint32_t version, uint32_t id)
{
    struct output* o = data;
    struct device* d = make_device(client, o->removed ? NULL : o, (int)version, id);
    if (d && d->output)
        send_all(d);
}

/* Sends a new device object through the registry's output event, at the registry's version, then
   its full state. */
static void announce(struct wl_resource* registry, struct output* o)
{
    struct device* d = make_device(wl_resource_get_client(registry), o, wl_resource_get_version(registry), 0);
    if (!d)
        return;
    kde_output_device_registry_v2_send_output(registry, d->resource);
    send_all(d);
}

/* Tells the client the registry is finished, then destroys it, which runs unlink_resource. */
static void registry_stop(struct wl_client* client, struct wl_resource* resource)
{
    (void)client;
    kde_output_device_registry_v2_send_finished(resource);
    wl_resource_destroy(resource);
}

static const struct kde_output_device_registry_v2_interface registry_impl = { registry_stop };

static void unlink_resource(struct wl_resource* resource)
{
    wl_list_remove(wl_resource_get_link(resource));
}

/* Registries below version 21 get a protocol error and are never added to registries. */
static void bind_registry(struct wl_client* client, void* data, uint32_t version, uint32_t id)
{
    (void)data;
    struct wl_resource* r = wl_resource_create(client, &kde_output_device_registry_v2_interface, (int)version, id);
    if (!r) {
        wl_client_post_no_memory(client);
        return;
    }
    if (version < KDE_OUTPUT_DEVICE_V2_RELEASE_SINCE_VERSION) {
        wl_resource_post_error(r, KDE_OUTPUT_DEVICE_REGISTRY_V2_ERROR_UNSUPPORTED_VERSION, "version below 21");
        return;
    }
    /* unlink_resource takes the registry off the list on destruction, so add_output never
       announces to a dead resource. */
    wl_resource_set_implementation(r, &registry_impl, NULL, unlink_resource);
    wl_list_insert(&registries, wl_resource_get_link(r));
    /* Announces the outputs existing now, in array order, skipping removed ones; later ones come
       through add_output. */
    for (int i = 0; i < noutputs; ++i)
        if (!outputs[i].removed)
            announce(r, &outputs[i]);
}

/* Tells every client of the output what changed, then "done". */
#define FOR_EACH_DEVICE(d, o) wl_list_for_each(d, &(o)->devices, link)

/* Updates only the flagged fields, rewrites the state file even when nothing changed, then sends
   profile events and done to every attached device. */
static void set_profile(struct output* o, const char* path, int has_path, uint32_t source, int has_source)
{
    if (has_path)
        standin_copy(o->icc, sizeof o->icc, path);
    if (has_source)
        o->source = source;
    write_state(o);
    struct device* d;
    FOR_EACH_DEVICE(d, o)
    {
        send_profile(d);
        kde_output_device_v2_send_done(d->resource);
    }
}

/* ------------------------------------------------------ output management */

static struct configuration* cfg_of(struct wl_resource* r)
{
    return wl_resource_get_user_data(r);
}

/* A null device resource or an inert device both give NULL, which the callers record as "(gone)". */
static struct output* output_of(struct wl_resource* device)
{
    struct device* d = device ? wl_resource_get_user_data(device) : NULL;
    return d ? d->output : NULL;
}

/* Keeps one entry per output, so repeated requests for the same output merge into it; a new output
   past MAX_CHANGES gets NULL. */
static struct change* change_for(struct configuration* c, struct output* o)
{
    for (int i = 0; i < c->nchanges; ++i)
        if (c->changes[i].output == o)
            return &c->changes[i];
    if (c->nchanges == MAX_CHANGES)
        return NULL;
    struct change* change = &c->changes[c->nchanges++];
    /* Zeroing clears has_path and has_source, so untouched fields stay unchanged at apply. */
    memset(change, 0, sizeof *change);
    change->output = o;
    return change;
}

static void other(struct wl_resource* r, const char* request)
{
    standin_record("other %u %s", cfg_of(r)->number, request);
}

/* The requests this stand-in does not carry out: recorded, nothing more. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#define OTHER(name, ...)                                                                                               \
    static void cfg_##name(struct wl_client* client, struct wl_resource* r, __VA_ARGS__)                               \
    {                                                                                                                  \
        other(r, #name);                                                                                               \
    }
OTHER(enable, struct wl_resource* d, int32_t v)
OTHER(mode, struct wl_resource* d, struct wl_resource* m)
OTHER(transform, struct wl_resource* d, int32_t v)
OTHER(position, struct wl_resource* d, int32_t x, int32_t y)
OTHER(scale, struct wl_resource* d, wl_fixed_t v)
OTHER(overscan, struct wl_resource* d, uint32_t v)
OTHER(set_vrr_policy, struct wl_resource* d, uint32_t v)
OTHER(set_rgb_range, struct wl_resource* d, uint32_t v)
OTHER(set_primary_output, struct wl_resource* d)
OTHER(set_priority, struct wl_resource* d, uint32_t v)
OTHER(set_high_dynamic_range, struct wl_resource* d, uint32_t v)
OTHER(set_sdr_brightness, struct wl_resource* d, uint32_t v)
OTHER(set_wide_color_gamut, struct wl_resource* d, uint32_t v)
OTHER(set_auto_rotate_policy, struct wl_resource* d, uint32_t v)
OTHER(set_brightness_overrides, struct wl_resource* d, int32_t a, int32_t b, int32_t c)
OTHER(set_sdr_gamut_wideness, struct wl_resource* d, uint32_t v)
#pragma GCC diagnostic pop

static void cfg_set_icc_profile_path(struct wl_client* client, struct wl_resource* r, struct wl_resource* device,
                                     const char* path)
{
    (void)client;
    struct output* o = output_of(device);
    /* Recorded before any lookup, so requests on gone outputs and past the change limit still
       appear in events. */
    standin_record("set_icc_profile_path %u %s %s", cfg_of(r)->number, o ? o->name : "(gone)", path);
    struct change* change = o ? change_for(cfg_of(r), o) : NULL;
    if (change) {
        change->has_path = 1;
        standin_copy(change->path, sizeof change->path, path);
    }
}

static void cfg_set_color_profile_source(struct wl_client* client, struct wl_resource* r, struct wl_resource* device,
                                         uint32_t source)
{
    (void)client;
    struct output* o = output_of(device);
    standin_record("set_color_profile_source %u %s %u", cfg_of(r)->number, o ? o->name : "(gone)", source);
    struct change* change = o ? change_for(cfg_of(r), o) : NULL;
    if (change) {
        change->has_source = 1;
        change->source = source;
    }
}

/* Marks the configuration applied before checking for failure, so a failed one cannot be applied
   again either. */
static void cfg_apply(struct wl_client* client, struct wl_resource* r)
{
    (void)client;
    struct configuration* c = cfg_of(r);
    if (c->applied) {
        wl_resource_post_error(r, KDE_OUTPUT_CONFIGURATION_V2_ERROR_ALREADY_APPLIED, "applied twice");
        return;
    }
    c->applied = 1;
    /* The failure reason goes only to clients whose version has it; failed goes to every client. */
    if (fail_next) {
        fail_next = 0;
        standin_record("failed %u %s", c->number, fail_reason);
        if (wl_resource_get_version(r) >= KDE_OUTPUT_CONFIGURATION_V2_FAILURE_REASON_SINCE_VERSION)
            kde_output_configuration_v2_send_failure_reason(r, fail_reason);
        kde_output_configuration_v2_send_failed(r);
        return;
    }
    /* As KWin does: the devices say so first, then "applied". */
    for (int i = 0; i < c->nchanges; ++i) {
        /* Changes run in order of first mention; outputs removed since the request are skipped,
           yet "applied" is still sent. */
        struct change* change = &c->changes[i];
        if (!change->output->removed)
            set_profile(change->output, change->path, change->has_path, change->source, change->has_source);
    }
    standin_record("applied %u", c->number);
    kde_output_configuration_v2_send_applied(r);
}

static void cfg_destroy(struct wl_client* client, struct wl_resource* r)
{
    (void)client;
    wl_resource_destroy(r);
}

/* Positional: the order must match the requests in the generated interface struct, or requests
   reach the wrong handlers. */
static const struct kde_output_configuration_v2_interface configuration_impl = {
    cfg_enable,
    cfg_mode,
    cfg_transform,
    cfg_position,
    cfg_scale,
    cfg_apply,
    cfg_destroy,
    cfg_overscan,
    cfg_set_vrr_policy,
    cfg_set_rgb_range,
    cfg_set_primary_output,
    cfg_set_priority,
    cfg_set_high_dynamic_range,
    cfg_set_sdr_brightness,
    cfg_set_wide_color_gamut,
    cfg_set_auto_rotate_policy,
    cfg_set_icc_profile_path,
    cfg_set_brightness_overrides,
    cfg_set_sdr_gamut_wideness,
    cfg_set_color_profile_source,
};

static void configuration_gone(struct wl_resource* r)
{
    free(cfg_of(r));
}

/* The number is taken only after the resource exists, so failed creations leave no gaps in C. */
static void create_configuration(struct wl_client* client, struct wl_resource* manager, uint32_t id)
{
    struct configuration* c = calloc(1, sizeof *c);
    struct wl_resource* r = c
        ? wl_resource_create(client, &kde_output_configuration_v2_interface, wl_resource_get_version(manager), id)
        : NULL;
    if (!r) {
        free(c);
        wl_client_post_no_memory(client);
        return;
    }
    c->number = ++configurations;
    wl_resource_set_implementation(r, &configuration_impl, c, configuration_gone);
    /* standin_pid gives the client's process id for the record. */
    standin_record("config %u pid=%d", c->number, (int)standin_pid(r));
}

static const struct kde_output_management_v2_interface management_impl = { create_configuration };

static void bind_management(struct wl_client* client, void* data, uint32_t version, uint32_t id)
{
    (void)data;
    struct wl_resource* r = wl_resource_create(client, &kde_output_management_v2_interface, (int)version, id);
    if (!r) {
        wl_client_post_no_memory(client);
        return;
    }
    /* No destructor: the manager holds no state of its own. */
    wl_resource_set_implementation(r, &management_impl, NULL, NULL);
}

/* ---------------------------------------------------------------- commands */

static struct output* find(const char* name)
{
    /* Searches newest first and skips removed outputs, so a name removed and added again resolves
       to its newest live entry. */
    for (int i = noutputs - 1; i >= 0; --i)
        if (!outputs[i].removed && strcmp(outputs[i].name, name) == 0)
            return &outputs[i];
    return NULL;
}

/* Reads at most 1024 bytes; an unreadable file leaves size 0 and so an empty edid string. */
static void read_edid(struct output* o, const char* file)
{
    unsigned char bytes[1024];
    size_t size = 0;
    FILE* f = fopen(file, "rb");
    if (f) {
        size = fread(bytes, 1, sizeof bytes, f);
        fclose(f);
    } else {
        fprintf(stderr, "kwincompositor: cannot read %s\n", file);
    }
    base64(bytes, size, o->edid, sizeof o->edid);
}

/* words[0] is the name; the others are key=value. */
static void add_output(char** words, int n)
{
    /* A name already live is silently ignored. */
    if (find(words[0]))
        return;
    struct output* o;
    STANDIN_TAKE_PLACE(o, outputs, noutputs, MAX_OUTPUTS);
    if (!o)
        return;
    /* Zeroing also clears removed, global and current, so the first mode is current. */
    memset(o, 0, sizeof *o);
    standin_copy(o->name, sizeof o->name, words[0]);
    snprintf(o->make, sizeof o->make, "Rampkeeper Test");
    /* %.48s keeps "Monitor " plus the name within the 64-byte model. */
    snprintf(o->model, sizeof o->model, "Monitor %.48s", o->name);
    o->caps = KDE_OUTPUT_DEVICE_V2_CAPABILITY_ICC_PROFILE;
    o->enabled = 1;
    const struct standin_mode first[] = STANDIN_FIRST_MODES;
    memcpy(o->modes, first, sizeof first);
    o->nmodes = sizeof first / sizeof *first;
    /* Words without '=' and unknown keys are skipped; each value is split off in place at the
       first '='. */
    for (int i = 1; i < n; ++i) {
        char* value = strchr(words[i], '=');
        if (!value)
            continue;
        *value++ = '\0';
        if (strcmp(words[i], "edid") == 0)
            read_edid(o, value);
        else if (strcmp(words[i], "edid64") == 0)
            standin_copy(o->edid, sizeof o->edid, value);
        else if (strcmp(words[i], "make") == 0)
            standin_copy(o->make, sizeof o->make, value);
        else if (strcmp(words[i], "model") == 0)
            standin_copy(o->model, sizeof o->model, value);
        else if (strcmp(words[i], "serial") == 0)
            standin_copy(o->serial, sizeof o->serial, value);
        else if (strcmp(words[i], "caps") == 0)
            o->caps = (uint32_t)strtoul(value, NULL, 0);
        else if (strcmp(words[i], "source") == 0)
            o->source = (uint32_t)strtoul(value, NULL, 0);
        else if (strcmp(words[i], "icc") == 0)
            standin_copy(o->icc, sizeof o->icc, value); /* as KWin gives a monitor back its own */
        else if (strcmp(words[i], "enabled") == 0)
            o->enabled = atoi(value);
    }
    /* The device list must be ready before the global exists, because bind_device inserts into it. */
    wl_list_init(&o->devices);
    write_state(o);
    if (use_globals)
        o->global = wl_global_create(display, &kde_output_device_v2_interface, (int)device_version, o, bind_device);
    struct wl_resource* registry;
    /* Reaches only registries bound before this command; later ones get it from bind_registry. */
    wl_resource_for_each(registry, &registries) announce(registry, o);
}

/* Detaches every device: mode objects go, removed is sent where supported, and the device turns
   inert so later configuration requests see "(gone)"; the state file stays. */
static void remove_output(struct output* o)
{
    o->removed = 1;
    o->removed_at = standin_now_ms();
    struct device *d, *next;
    wl_list_for_each_safe(d, next, &o->devices, link)
    {
        /* As KWin does, the modes go with the output. */
        for (int i = 0; i < MAX_MODES; ++i) {
            if (d->modes[i]) {
                kde_output_device_mode_v2_send_removed(d->modes[i]);
                wl_resource_destroy(d->modes[i]);
            }
        }
        if (version_of(d) >= KDE_OUTPUT_DEVICE_V2_REMOVED_SINCE_VERSION)
            kde_output_device_v2_send_removed(d->resource);
        d->output = NULL;
        wl_list_remove(&d->link);
        /* Self-linking lets device_gone unlink it again when the client finally destroys it. */
        wl_list_init(&d->link);
    }
    /* Clients may still bind it for a moment: keep the global, announce its end. */
    if (o->global)
        wl_global_remove(o->global);
}

static void set_mode(struct output* o, int32_t width, int32_t height, int32_t refresh)
{
    /* A negative index means the mode cannot be used, and nothing is sent. */
    const int i = standin_mode_index(o->modes, &o->nmodes, MAX_MODES, width, height, refresh);
    if (i < 0)
        return;
    o->current = i;
    struct device* d;
    FOR_EACH_DEVICE(d, o)
    {
        /* Announces the mode first if it is new, so current_mode can name it. */
        send_new_modes(d);
        send_current_mode(d);
        kde_output_device_v2_send_done(d->resource);
    }
}

/* Sends enabled, then the current mode only if now enabled, then done. */
static void set_enabled(struct output* o, int enabled)
{
    o->enabled = enabled;
    struct device* d;
    FOR_EACH_DEVICE(d, o)
    {
        kde_output_device_v2_send_enabled(d->resource, enabled);
        send_current_mode(d);
        kde_output_device_v2_send_done(d->resource);
    }
}

/* Returns 1 when the command was carried out and 0 when it was unknown, short of arguments or
   named no live output. */
static int run_command(char* line)
{
    char* rest = NULL;
    char* command = standin_first(line, &rest);
    if (!command)
        return 0;
    /* A reason, and another program's path, may hold blanks. */
    const int max = strcmp(command, "fail") == 0 ? 1 : strcmp(command, "foreign") == 0 ? 3 : 11;
    char* args[11] = { 0 };
    const int n = standin_split(rest, args, max);
    /* The first argument is looked up for every command; add needs none and fail ignores it. */
    struct output* o = n > 0 ? find(args[0]) : NULL;
    if (n >= 1 && strcmp(command, "add") == 0) {
        add_output(args, n);
    } else if (n >= 1 && strcmp(command, "remove") == 0 && o) {
        remove_output(o);
    } else if (n >= 4 && strcmp(command, "mode") == 0 && o) {
        set_mode(o, atoi(args[1]), atoi(args[2]), atoi(args[3]));
    } else if (n >= 2 && strcmp(command, "enable") == 0 && o) {
        set_enabled(o, atoi(args[1]));
    } else if (n >= 3 && strcmp(command, "foreign") == 0 && o) {
        /* args[1] is the source and args[2] the path; e.g. "foreign DP-1 2 -" clears the path and
           sets the source to 2. */
        set_profile(o, strcmp(args[2], "-") == 0 ? "" : args[2], 1, (uint32_t)atoi(args[1]), 1);
    } else if (strcmp(command, "fail") == 0) {
        fail_next = 1;
        /* Without a reason the failure carries an empty one. */
        standin_copy(fail_reason, sizeof fail_reason, n > 0 ? args[0] : "");
    } else {
        return 0;
    }
    return 1;
}

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr,
                "usage: kwincompositor SOCKET STATEDIR [--devices globals|registry|both] "
                "[--device-version N] [--management-version N]\n");
        return 2;
    }
    /* Options are taken in pairs from argv[3]; a trailing option with no value is ignored. */
    for (int i = 3; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--devices") == 0) {
            use_globals = strcmp(argv[i + 1], "registry") != 0;
            use_registry = strcmp(argv[i + 1], "globals") != 0;
        } else if (strcmp(argv[i], "--device-version") == 0) {
            device_version = (uint32_t)atoi(argv[i + 1]);
        } else if (strcmp(argv[i], "--management-version") == 0) {
            management_version = (uint32_t)atoi(argv[i + 1]);
        } else {
            fprintf(stderr, "kwincompositor: bad option %s\n", argv[i]);
            return 2;
        }
    }
    display = standin_open("kwincompositor", argv[1], argv[2], run_command);
    if (!display)
        return 1;
    wl_list_init(&registries);
    /* The registry global is offered at device_version. */
    if (use_registry)
        wl_global_create(display, &kde_output_device_registry_v2_interface, (int)device_version, NULL, bind_registry);
    /* management_version 0 leaves the management global out entirely. */
    if (management_version > 0)
        wl_global_create(display, &kde_output_management_v2_interface, (int)management_version, NULL, bind_management);
    standin_run();
    return 0;
}
