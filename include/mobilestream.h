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

/* The host's two procedures. The library ignores their results. */
typedef int32_t(MOBILE_CALL *MakeIFrameProc)(int32_t channel, int32_t request);
typedef int32_t(MOBILE_CALL *IBPSubStreamProc)(int32_t channel, int32_t applyFlag,
                                               int32_t restoreFlag, int32_t rate,
                                               int32_t value2, int32_t value3,
                                               int32_t value4);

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

#ifdef __cplusplus
static_assert(sizeof(RelayRequest) == 84, "RelayRequest is 84 bytes");
#else
_Static_assert(sizeof(RelayRequest) == 84, "RelayRequest is 84 bytes");
#endif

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

#ifdef __cplusplus
}
#endif

#endif /* MOBILESTREAM_H */
