/* mobilestream: the host application's C interface to the mobile-phone
 * streaming library. Every export uses the stdcall convention on 32-bit
 * Windows and is exported under its plain name. */
#ifndef MOBILESTREAM_H
#define MOBILESTREAM_H

#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define MOBILE_CALL __stdcall
#else
#define MOBILE_CALL
#endif

#if defined(MOBILESTREAM_BUILD) && !defined(_WIN32)
#define MOBILE_API __attribute__((visibility("default")))
#else
#define MOBILE_API /* the .def file names the exports on Windows */
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The structures' sizes, checked at compile time in C++, C11, and in C99
 * or C89 (an array of negative size), so that a host built in any of them
 * has the layout the library reads. */
#if defined(__cplusplus)
#define MOBILE_SIZE_CHECK(type, bytes) static_assert(sizeof(type) == bytes, #type " is " #bytes " bytes")
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define MOBILE_SIZE_CHECK(type, bytes) _Static_assert(sizeof(type) == bytes, #type " is " #bytes " bytes")
#else
#define MOBILE_SIZE_CHECK(type, bytes) typedef char type##_size_check[sizeof(type) == bytes ? 1 : -1]
#endif

/* The host's frame types, MobilePutSubFrame's type argument. Any other
 * number is stored as an ordinary frame. Phones start watching at a key
 * frame, a start frame or a side frame; side frames pass a key-frame wait. */
#define MOBILE_FRAME_KEY 0
#define MOBILE_FRAME_DELTA 1
#define MOBILE_FRAME_START 9
#define MOBILE_FRAME_SIZE_REPORT 16 /* not a frame: u16 width, u16 height */
#define MOBILE_FRAME_SIDE21 21
#define MOBILE_FRAME_SIDE22 22

/* MobilePutSubFrame's results. 0 to 35: stored, the ring's new write index.
 * MOBILE_PUT_DROPPED (0) also stands for a size report taken and a frame
 * dropped because no phone watches the channel. */
#define MOBILE_PUT_DROPPED 0
#define MOBILE_PUT_REFUSED (-1)     /* bad channel, no data, too long, or a key-frame wait */
#define MOBILE_PUT_NO_SLOTS (-20)   /* the channel's ring has no slot block */
#define MOBILE_PUT_NOT_SERVING (-22)

/* InitMobileDll's results. */
#define MOBILE_INIT_OK 0
#define MOBILE_INIT_NO_POOL (-21)   /* no memory for the ring pool */
#define MOBILE_INIT_NO_RINGS (-22)  /* no memory for the first rings */
/* A DestroyMobileDll before could not wait out every library thread, and one
 * still runs: the old state stays as it is. Try again later. */
#define MOBILE_INIT_STILL_STOPPING (-23)
/* The library is started already: an InitMobileDll with no DestroyMobileDll
 * since the last one changes nothing, and the library serves on. */
#define MOBILE_INIT_ALREADY_STARTED (-24)
/* No thread could be started for the library's senders: nothing was kept. */
#define MOBILE_INIT_NO_THREAD (-25)

/* The longest frame data MobilePutSubFrame stores: a slot's 49152 bytes less
 * the 12-byte header in front of every frame. */
#define MOBILE_MAX_FRAME_DATA 49140

/* The host's two procedures. The library ignores their results. */
typedef int32_t(MOBILE_CALL *MakeIFrameProc)(int32_t channel, int32_t request);
typedef int32_t(MOBILE_CALL *IBPSubStreamProc)(int32_t channel, int32_t applyFlag,
                                               int32_t restoreFlag, int32_t rate,
                                               int32_t value2, int32_t value3,
                                               int32_t value4);

/* Log levels of Mobile_SetLogProc: a line of a level reaches the host's
 * procedure when its number is at most the level set. */
#define MOBILE_LOG_OFF 0
#define MOBILE_LOG_ERROR 1
#define MOBILE_LOG_WARNING 2
#define MOBILE_LOG_INFO 3
#define MOBILE_LOG_DEBUG 4

/* The host's log procedure: called from a library thread of its own, with no
 * library lock held and never from inside an export, one line at a time. The
 * line is printable ASCII, zero-terminated, valid during the call only. */
typedef void(MOBILE_CALL *MobileLogProc)(int32_t level, const char *line);

/* Mobile_GetChannelStats fills as much of this as the caller's size holds
 * and sets size to the bytes it filled. Counts run from InitMobileDll; later
 * versions only add members at the end. */
typedef struct MobileChannelStats {
    uint32_t size;
    uint32_t viewersLocal;      /* watching now */
    uint32_t viewersRemote;     /* relay viewers included */
    int32_t level;              /* profile row applied: 0-4 remote, 5-9 local; -1 unwatched */
    uint32_t streamRate;        /* that row's rate, the phones' stream rate; 0 unwatched */
    uint32_t reserved;
    uint64_t framesStored;
    uint64_t framesDropped;     /* no phone watched */
    uint64_t framesRefused;
    uint64_t framesSent;        /* to all viewers */
    uint64_t bytesSent;         /* packets included */
    uint64_t framesLost;        /* skipped for viewers that fell behind */
    uint64_t viewersDetached;   /* no progress for 5 s */
    uint64_t keyFrameRequests;  /* calls of the host's MakeIFrameProc */
} MobileChannelStats;

MOBILE_SIZE_CHECK(MobileChannelStats, 88);

/* A relay request as the host hands it over: 84 bytes, no padding. */
typedef struct RelayRequest {
    uint8_t occupied;
    char address[35];
    uint16_t port;
    uint8_t reserved1[2];
    uint32_t registrationData[8];
    uint8_t listedChannels;
    uint8_t channels[7];
    uint8_t reserved2[4];
} RelayRequest;

MOBILE_SIZE_CHECK(RelayRequest, 84);

MOBILE_API int32_t MOBILE_CALL InitMobileDll(void);
MOBILE_API int32_t MOBILE_CALL DestroyMobileDll(void);
MOBILE_API int32_t MOBILE_CALL MobilePutSubFrame(int32_t channel, const uint8_t *data,
                                                 uint32_t length, int32_t type);
MOBILE_API int32_t MOBILE_CALL MobileVerify(const char *userName, int32_t userNameLength,
                                            const char *password, int32_t passwordLength);
MOBILE_API int32_t MOBILE_CALL GetServerState(void);
MOBILE_API int32_t MOBILE_CALL GetChannelState(int32_t channel);
MOBILE_API int32_t MOBILE_CALL SetChannelCount(int32_t count);
MOBILE_API void MOBILE_CALL Mobile_SetIBPSubStreamEx(IBPSubStreamProc proc);
MOBILE_API void MOBILE_CALL Mobile_SetMakeIFrameEx(MakeIFrameProc proc);
MOBILE_API int32_t MOBILE_CALL Mobile_SetMobileRelayReq(const RelayRequest *request);
MOBILE_API int32_t MOBILE_CALL Mobile_GetMobileConnect(uint32_t channel, uint32_t *viewers);
MOBILE_API int32_t MOBILE_CALL Mobile_SetPCSubStreamConnect(uint32_t channel, int32_t value);
/* proc null, or level MOBILE_LOG_OFF, switches the log off (the default).
 * A line already on its way may still arrive after the call returns;
 * DestroyMobileDll waits for it. */
MOBILE_API void MOBILE_CALL Mobile_SetLogProc(MobileLogProc proc, int32_t level);
/* 0, with stats filled up to size bytes; -1 for a channel without a table
 * entry (0 to 35 have one), a null stats or a size below 4. Takes no lock and
 * never waits. */
MOBILE_API int32_t MOBILE_CALL Mobile_GetChannelStats(int32_t channel, MobileChannelStats *stats,
                                                      uint32_t size);

#ifdef __cplusplus
}
#endif

#endif /* MOBILESTREAM_H */
