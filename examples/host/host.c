/* A recorder host in its smallest complete form: it keeps the files the
 * library reads, starts the library, feeds every channel the frames of an
 * H.264 Annex B file at the file's frame rate from a thread of its own,
 * answers key-frame requests, prints the library's log and each channel's
 * counters, and stops cleanly on Ctrl-C. A real host feeds its encoder's
 * sub-stream instead of a file and sets that encoder from the library's
 * sub-stream calls.
 *
 *   host FILE.h264 [--channels N] [--port P] [--fps F] [--size WxH] [--seconds S]
 *
 * It works in the current folder: SysConfig/SysSet.ext and User/User.she are
 * made there when missing (the port, the channel count, the user
 * admin:admin), and read otherwise. Builds as C99 with any C compiler the
 * library's header supports (GCC, Clang, MinGW, Visual C++). */
#if !defined(_WIN32) && !defined(_POSIX_C_SOURCE)
#define _POSIX_C_SOURCE 200809L /* clock_gettime, nanosleep */
#endif
#include <mobilestream.h>

#include <ctype.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#include <direct.h>
#include <process.h>
#define make_folder(path) _mkdir(path)
#else
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#define make_folder(path) mkdir(path, 0755)
#endif

#define MAX_CHANNELS 36 /* the library serves channels 0 to 35 */
#define CONFIG_FILE "SysConfig/SysSet.ext"
#define USER_FILE "User/User.she"

/* ---- what the library's threads and the feeder share ---- */

/* One flag per channel: set by the key-frame procedure on a library thread,
 * taken by the feeder. */
#ifdef _WIN32
typedef volatile LONG flag_t;
static void flag_set(flag_t *flag) { InterlockedExchange(flag, 1); }
static int flag_take(flag_t *flag) { return InterlockedExchange(flag, 0) != 0; }
static int flag_get(flag_t *flag) { return InterlockedCompareExchange(flag, 0, 0) != 0; }
#else
typedef int flag_t;
static void flag_set(flag_t *flag) { __atomic_store_n(flag, 1, __ATOMIC_SEQ_CST); }
static int flag_take(flag_t *flag) { return __atomic_exchange_n(flag, 0, __ATOMIC_SEQ_CST) != 0; }
static int flag_get(flag_t *flag) { return __atomic_load_n(flag, __ATOMIC_SEQ_CST) != 0; }
#endif

static flag_t key_wanted[MAX_CHANNELS];
static flag_t feeder_stop;
static volatile sig_atomic_t interrupted = 0;

static void on_signal(int number) {
    (void)number;
    interrupted = 1;
}

/* ---- clock and thread, the only platform differences ---- */

#ifdef _WIN32
static unsigned long long now_ms(void) { return GetTickCount64(); }
static void sleep_ms(unsigned ms) { Sleep(ms); }
typedef HANDLE thread_t;
static unsigned __stdcall feeder_entry(void *argument);
static int thread_start(thread_t *thread, void *argument) {
    *thread = (HANDLE)_beginthreadex(NULL, 0, feeder_entry, argument, 0, NULL);
    return *thread != NULL;
}
static void thread_join(thread_t thread) {
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
}
#else
static unsigned long long now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (unsigned long long)t.tv_sec * 1000u + (unsigned long long)t.tv_nsec / 1000000u;
}
static void sleep_ms(unsigned ms) {
    struct timespec t;
    t.tv_sec = ms / 1000u;
    t.tv_nsec = (long)(ms % 1000u) * 1000000L;
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}
typedef pthread_t thread_t;
static void *feeder_entry(void *argument);
static int thread_start(thread_t *thread, void *argument) {
    return pthread_create(thread, NULL, feeder_entry, argument) == 0;
}
static void thread_join(thread_t thread) { pthread_join(thread, NULL); }
#endif

/* ---- the host's files ---- */

/* The integer of key in [section] of an INI file, or fallback. */
static long ini_int(const char *path, const char *section, const char *key, long fallback) {
    FILE *file = fopen(path, "r");
    char line[256];
    int in_section = 0;
    size_t key_length = strlen(key);
    long value = fallback;
    if (file == NULL) return fallback;
    while (fgets(line, sizeof line, file) != NULL) {
        char *text = line;
        while (isspace((unsigned char)*text)) ++text;
        if (*text == '[') {
            in_section = strncmp(text + 1, section, strlen(section)) == 0 &&
                         text[1 + strlen(section)] == ']';
        } else if (in_section && strncmp(text, key, key_length) == 0) {
            char *rest = text + key_length;
            while (*rest == ' ') ++rest;
            if (*rest == '=') {
                value = strtol(rest + 1, NULL, 10);
                break;
            }
        }
    }
    fclose(file);
    return value;
}

static int write_file(const char *path, const void *data, size_t size) {
    FILE *file = fopen(path, "wb");
    int ok = file != NULL && fwrite(data, 1, size, file) == size;
    if (file != NULL && fclose(file) != 0) ok = 0;
    if (!ok) fprintf(stderr, "host: cannot write %s\n", path);
    return ok;
}

static int exists(const char *path) {
    FILE *file = fopen(path, "rb");
    if (file == NULL) return 0;
    fclose(file);
    return 1;
}

/* The configuration names the phones' port and the channel count; the user
 * file holds 112-byte records: the name (32 bytes) and the password (36)
 * as zero-padded text, then one byte per right (nonzero grants it). */
static int prepare_files(int port, int channels) {
    if (!exists(CONFIG_FILE)) {
        char text[160];
        int length = snprintf(text, sizeof text,
                              "[Transfers Options]\nMobileStreamPort=%d\n\n"
                              "[System Options]\nMaxRecCount=%d\n",
                              port, channels);
        make_folder("SysConfig");
        if (!write_file(CONFIG_FILE, text, (size_t)length)) return 0;
        printf("host: made %s: port %d, channel count %d\n", CONFIG_FILE, port, channels);
    }
    if (!exists(USER_FILE)) {
        unsigned char record[112];
        memset(record, 0, sizeof record);
        memcpy(record, "admin", 5);      /* user name, offset 0 */
        memcpy(record + 32, "admin", 5); /* password, offset 32 */
        record[68] = record[69] = record[70] = 1; /* the three rights */
        make_folder("User");
        if (!write_file(USER_FILE, record, sizeof record)) return 0;
        printf("host: made %s with the user admin:admin\n", USER_FILE);
    }
    return 1;
}

/* ---- the stream: an Annex B file cut into frames ---- */

typedef struct {
    unsigned char *data;
    size_t size;
    size_t *start; /* frame i is data[start[i] .. start[i + 1]) */
    int *key;      /* it holds an IDR slice */
    size_t count;
} Stream;

/* The NAL unit type after the start code at i, or -1 when none starts there. */
static int nal_at(const Stream *s, size_t i, size_t *payload) {
    if (i + 3 >= s->size || s->data[i] != 0 || s->data[i + 1] != 0) return -1;
    if (s->data[i + 2] == 1) {
        *payload = i + 3;
    } else if (s->data[i + 2] == 0 && i + 4 < s->size && s->data[i + 3] == 1) {
        *payload = i + 4;
    } else {
        return -1;
    }
    return s->data[*payload] & 0x1F;
}

/* Appends the frame from..to; key: it holds an IDR slice. */
static int add_frame(Stream *s, size_t *capacity, size_t from, int key) {
    if (s->count + 1 >= *capacity) {
        size_t *start;
        int *keys;
        *capacity *= 2;
        start = realloc(s->start, *capacity * sizeof *start);
        if (start != NULL) s->start = start;
        keys = realloc(s->key, *capacity * sizeof *keys);
        if (keys != NULL) s->key = keys;
        if (start == NULL || keys == NULL) return 0;
    }
    s->start[s->count] = from;
    s->key[s->count] = key;
    ++s->count;
    return 1;
}

/* A frame is one picture: it opens at a parameter set, an SEI, a delimiter
 * or a picture's first slice (first_mb_in_slice 0) after a slice. */
static int load_stream(const char *path, Stream *s) {
    FILE *file = fopen(path, "rb");
    long length = 0;
    size_t i, payload = 0, capacity = 256, open = 0;
    int had_slice = 0, key = 0, any_key = 0;
    memset(s, 0, sizeof *s);
    if (file != NULL && fseek(file, 0, SEEK_END) == 0) length = ftell(file);
    if (length > 0) {
        rewind(file);
        s->size = (size_t)length;
        s->data = malloc(s->size);
        s->start = malloc(capacity * sizeof *s->start);
        s->key = malloc(capacity * sizeof *s->key);
    }
    if (s->data == NULL || s->start == NULL || s->key == NULL ||
        fread(s->data, 1, s->size, file) != s->size) {
        fprintf(stderr, "host: cannot read %s\n", path);
        if (file != NULL) fclose(file);
        return 0;
    }
    fclose(file);
    for (i = 0; i < s->size; ++i) {
        int type = nal_at(s, i, &payload);
        int slice = type == 1 || type == 5;
        int first_slice = slice && payload + 1 < s->size && (s->data[payload + 1] & 0x80) != 0;
        if (type < 0) continue;
        if (had_slice && (first_slice || type == 6 || type == 7 || type == 8 || type == 9)) {
            if (!add_frame(s, &capacity, open, key)) return 0;
            open = i;
            had_slice = key = 0;
        }
        if (type == 5) key = any_key = 1;
        had_slice = had_slice || slice;
        i = payload;
    }
    if (had_slice && !add_frame(s, &capacity, open, key)) return 0;
    s->start[s->count] = s->size; /* add_frame keeps room for this end */
    if (!any_key) {
        fprintf(stderr, "host: %s holds no H.264 IDR picture\n", path);
        return 0;
    }
    return 1;
}

/* The first key frame at or after from, wrapping around the file. */
static size_t next_key(const Stream *s, size_t from) {
    size_t step;
    for (step = 0; step < s->count; ++step) {
        if (s->key[(from + step) % s->count]) return (from + step) % s->count;
    }
    return 0;
}

/* ---- the library's calls into the host ---- */

/* The library wants a key frame of the channel soon. It may call from inside
 * MobilePutSubFrame or with the channel's lock held: note the wish and
 * return, never wait here for another thread that feeds the library. */
static int32_t MOBILE_CALL on_key_frame(int32_t channel, int32_t request) {
    (void)request;
    if (channel >= 0 && channel < MAX_CHANNELS) flag_set(&key_wanted[channel]);
    return 0;
}

/* The library sets the channel's sub-stream: apply 1 with a profile of the
 * library's table (rate = frames per second, value3 = kbit/s, value4 =
 * frames between key frames), or restore 1 for the host's own settings
 * once no phone watches. A file cannot be re-encoded; an encoder would be
 * set here (or from a thread of its own, told from here). */
static int32_t MOBILE_CALL on_sub_stream(int32_t channel, int32_t apply, int32_t restore,
                                         int32_t rate, int32_t value2, int32_t value3,
                                         int32_t value4) {
    (void)value2;
    if (apply) {
        printf("host: channel %d: the library asks for %d fps, %d kbit/s, a key frame every %d\n",
               (int)channel, (int)rate, (int)value3, (int)value4);
    } else if (restore) {
        printf("host: channel %d: no phone watches; the host's own settings again\n", (int)channel);
    }
    fflush(stdout);
    return 0;
}

/* The library's log, on a thread of its own with no lock held. */
static void MOBILE_CALL on_log(int32_t level, const char *line) {
    static const char letters[] = "?EWID";
    printf("library %c %s\n", level >= 1 && level <= 4 ? letters[level] : '?', line);
    fflush(stdout);
}

/* ---- the feeder ---- */

typedef struct {
    const Stream *stream;
    int channels;
    int fps;
    int width, height;
} Feed;

static void feed(const Feed *f) {
    size_t position[MAX_CHANNELS];
    unsigned long long next = now_ms();
    int ch;
    for (ch = 0; ch < f->channels; ++ch) {
        /* The picture size, before the first frame: two little-endian u16. */
        uint8_t report[4];
        report[0] = (uint8_t)f->width;
        report[1] = (uint8_t)(f->width >> 8);
        report[2] = (uint8_t)f->height;
        report[3] = (uint8_t)(f->height >> 8);
        MobilePutSubFrame(ch, report, sizeof report, MOBILE_FRAME_SIZE_REPORT);
        position[ch] = next_key(f->stream, 0);
    }
    while (!flag_get(&feeder_stop)) {
        for (ch = 0; ch < f->channels; ++ch) {
            const Stream *s = f->stream;
            size_t at;
            if (flag_take(&key_wanted[ch])) position[ch] = next_key(s, position[ch]);
            at = position[ch];
            /* 0 or more: taken (dropped while nobody watches); below 0 the
             * library refused it, and asks for a key frame itself when it
             * lost one. */
            MobilePutSubFrame(ch, s->data + s->start[at], (uint32_t)(s->start[at + 1] - s->start[at]),
                              s->key[at] ? MOBILE_FRAME_KEY : MOBILE_FRAME_DELTA);
            /* Past the end the stream goes on from a key frame. */
            position[ch] = at + 1 < s->count ? at + 1 : next_key(s, 0);
        }
        next = now_ms() > next + 1000 ? now_ms() : next; /* fell behind: no burst */
        next += 1000u / (unsigned)f->fps;
        while (now_ms() < next) sleep_ms((unsigned)(next - now_ms()));
    }
}

#ifdef _WIN32
static unsigned __stdcall feeder_entry(void *argument) {
    feed((const Feed *)argument);
    return 0;
}
#else
static void *feeder_entry(void *argument) {
    feed((const Feed *)argument);
    return NULL;
}
#endif

/* ---- counters ---- */

static void print_counters(int channels) {
    int ch;
    for (ch = 0; ch < channels; ++ch) {
        MobileChannelStats s;
        if (Mobile_GetChannelStats(ch, &s, sizeof s) != 0) continue;
        printf("host: channel %d: viewers %u local %u remote, profile row %d (%u fps), "
               "frames stored %llu dropped %llu refused %llu sent %llu lost %llu, "
               "key-frame requests %llu\n",
               ch, (unsigned)s.viewersLocal, (unsigned)s.viewersRemote, (int)s.level,
               (unsigned)s.streamRate, (unsigned long long)s.framesStored,
               (unsigned long long)s.framesDropped, (unsigned long long)s.framesRefused,
               (unsigned long long)s.framesSent, (unsigned long long)s.framesLost,
               (unsigned long long)s.keyFrameRequests);
    }
    fflush(stdout);
}

static const char *init_error(int32_t result) {
    switch (result) {
        case MOBILE_INIT_NO_POOL:
        case MOBILE_INIT_NO_RINGS: return "out of memory";
        case MOBILE_INIT_STILL_STOPPING: return "a thread of the last stop still runs";
        case MOBILE_INIT_ALREADY_STARTED: return "started already";
        case MOBILE_INIT_NO_THREAD: return "no thread could be started";
        default: return "see the library's log";
    }
}

static int usage(void) {
    fprintf(stderr,
            "usage: host FILE.h264 [--channels N] [--port P] [--fps F] [--size WxH] [--seconds S]\n"
            "  --channels N  channels of a new configuration, 1 to 36 (default 1)\n"
            "  --port P      the phones' port of a new configuration (default 8800)\n"
            "  --fps F       the file's frame rate, 1 to 60 (default 25)\n"
            "  --size WxH    its picture size (default 352x288)\n"
            "  --seconds S   run time (default: until Ctrl-C)\n");
    return 2;
}

int main(int argc, char **argv) {
    const char *path = NULL;
    int port = 8800, channels = 1, seconds = 0, i;
    Feed f;
    Stream stream;
    thread_t feeder;
    int32_t started;
    unsigned long long begun, next_counters;
    int serving = 0;
#ifdef _WIN32
    WSADATA wsa;
#endif
    f.fps = 25;
    f.width = 352;
    f.height = 288;
    for (i = 1; i < argc; ++i) {
        const char *value = i + 1 < argc ? argv[i + 1] : NULL;
        if (argv[i][0] != '-') {
            path = argv[i];
            continue;
        }
        if (value == NULL) return usage();
        if (strcmp(argv[i], "--channels") == 0) {
            channels = atoi(value);
        } else if (strcmp(argv[i], "--port") == 0) {
            port = atoi(value);
        } else if (strcmp(argv[i], "--fps") == 0) {
            f.fps = atoi(value);
        } else if (strcmp(argv[i], "--size") == 0) {
            if (sscanf(value, "%dx%d", &f.width, &f.height) != 2) return usage();
        } else if (strcmp(argv[i], "--seconds") == 0) {
            seconds = atoi(value);
        } else {
            return usage();
        }
        ++i;
    }
    if (path == NULL || channels < 1 || channels > MAX_CHANNELS || port < 1 || port > 65535 ||
        f.fps < 1 || f.fps > 60 || seconds < 0) {
        return usage();
    }
    if (!load_stream(path, &stream) || !prepare_files(port, channels)) return 1;
    /* The configuration decides, also when it was there before. */
    channels = (int)ini_int(CONFIG_FILE, "System Options", "MaxRecCount", channels);
    if (channels < 1 || channels > MAX_CHANNELS) channels = 1;
    f.stream = &stream;
    f.channels = channels;

#ifdef _WIN32
    /* The library uses Winsock but leaves starting it to the host. */
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
        fprintf(stderr, "host: WSAStartup failed\n");
        return 1;
    }
#endif
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);

    /* Procedures and the channel count first: InitMobileDll reads them. */
    Mobile_SetLogProc(on_log, MOBILE_LOG_INFO);
    Mobile_SetMakeIFrameEx(on_key_frame);
    Mobile_SetIBPSubStreamEx(on_sub_stream);
    SetChannelCount(channels);
    started = InitMobileDll();
    if (started != MOBILE_INIT_OK) {
        fprintf(stderr, "host: InitMobileDll answered %d: %s\n", (int)started, init_error(started));
        return 1;
    }
    if (!thread_start(&feeder, &f)) {
        fprintf(stderr, "host: no thread for the feeder\n");
        DestroyMobileDll();
        return 1;
    }

    begun = now_ms();
    next_counters = begun + 5000;
    while (!interrupted && (seconds == 0 || now_ms() - begun < (unsigned long long)seconds * 1000u)) {
        sleep_ms(100);
        if (!serving && GetServerState() == 1) {
            serving = 1;
            printf("host: serving phones on port %ld, channel count %d, %s at %d fps\n",
                   ini_int(CONFIG_FILE, "Transfers Options", "MobileStreamPort", port), channels,
                   path, f.fps);
            fflush(stdout);
        }
        if (now_ms() >= next_counters) {
            print_counters(channels);
            next_counters += 5000;
        }
    }

    /* The feeder ends first, so that no frame comes after the stop. */
    printf("host: stopping\n");
    fflush(stdout);
    flag_set(&feeder_stop);
    thread_join(feeder);
    print_counters(channels);
    DestroyMobileDll(); /* no host procedure is called after it returns */
    Mobile_SetLogProc(NULL, MOBILE_LOG_OFF);
#ifdef _WIN32
    WSACleanup();
#endif
    free(stream.data);
    free(stream.start);
    free(stream.key);
    printf("host: stopped\n");
    return 0;
}
