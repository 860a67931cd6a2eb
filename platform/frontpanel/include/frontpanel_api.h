/* C interface of the FPGA board library: device objects, wires, triggers and
 * pipes of a USB FPGA module, and its 22150 clock chip.
 *
 * Device objects are opaque handles; every function accepts a null or unopened
 * handle and then does nothing (negative result, zero value or empty text).
 * Text buffers are FRONTPANEL_TEXT_SIZE bytes and come back zero-terminated. */
#ifndef PELMORA_FRONTPANEL_API_H
#define PELMORA_FRONTPANEL_API_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(PELMORA_BUILDING_FRONTPANEL)
#define FRONTPANEL_API __attribute__((visibility("default")))
#else
#define FRONTPANEL_API
#endif

#define FRONTPANEL_TEXT_SIZE 32

typedef struct okFrontPanelDevice* okFrontPanel_HANDLE;
typedef struct okPLL22150Config* okPLL22150_HANDLE;

/* Device objects. */
FRONTPANEL_API okFrontPanel_HANDLE okUsbFrontPanel_Construct(void);
FRONTPANEL_API void okUsbFrontPanel_Destruct(okFrontPanel_HANDLE h);
FRONTPANEL_API int okUsbFrontPanel_GetDeviceCount(okFrontPanel_HANDLE h);
/* Serial number of attached device num (0 .. count - 1); empty when none. */
FRONTPANEL_API void okUsbFrontPanel_GetDeviceListSerial(okFrontPanel_HANDLE h, int num, char* buf);
/* 0 on success; the device then belongs to this object until it is destroyed. */
FRONTPANEL_API int okUsbFrontPanel_OpenBySerial(okFrontPanel_HANDLE h, const char* serial);
FRONTPANEL_API void okUsbFrontPanel_GetSerialNumber(okFrontPanel_HANDLE h, char* buf);
/* Device identifier text: byte 0 the board type, byte 1 its flags. */
FRONTPANEL_API void okUsbFrontPanel_GetDeviceID(okFrontPanel_HANDLE h, char* buf);
FRONTPANEL_API int okUsbFrontPanel_ResetFPGA(okFrontPanel_HANDLE h);
/* Loads a bit file (path) into the FPGA; 0 on success. */
FRONTPANEL_API int okUsbFrontPanel_ConfigureFPGA(okFrontPanel_HANDLE h, const char* path);

/* Clock chip. */
FRONTPANEL_API okPLL22150_HANDLE okPLL22150_Construct(void);
FRONTPANEL_API void okPLL22150_Destruct(okPLL22150_HANDLE pll);
FRONTPANEL_API int okPLL22150_SetVCOParameters(okPLL22150_HANDLE pll, int p, int q);
FRONTPANEL_API void okPLL22150_SetOutputSource(okPLL22150_HANDLE pll, int output, int source);
FRONTPANEL_API void okPLL22150_SetOutputEnable(okPLL22150_HANDLE pll, int output, int enable);
FRONTPANEL_API int okUsbFrontPanel_GetPLL22150Configuration(okFrontPanel_HANDLE h, okPLL22150_HANDLE pll);
FRONTPANEL_API int okUsbFrontPanel_SetPLL22150Configuration(okFrontPanel_HANDLE h, okPLL22150_HANDLE pll);

/* Wires: SetWireInValue stages (value & mask) into the endpoint, UpdateWireIns
 * sends every staged wire-in; UpdateWireOuts latches every wire-out, which
 * GetWireOutValue then returns. */
FRONTPANEL_API int okUsbFrontPanel_SetWireInValue(okFrontPanel_HANDLE h, int ep, unsigned int val, unsigned int mask);
FRONTPANEL_API void okUsbFrontPanel_UpdateWireIns(okFrontPanel_HANDLE h);
FRONTPANEL_API void okUsbFrontPanel_UpdateWireOuts(okFrontPanel_HANDLE h);
FRONTPANEL_API unsigned int okUsbFrontPanel_GetWireOutValue(okFrontPanel_HANDLE h, int ep);

/* Triggers. */
FRONTPANEL_API int okUsbFrontPanel_ActivateTriggerIn(okFrontPanel_HANDLE h, int ep, int bit);
FRONTPANEL_API void okUsbFrontPanel_UpdateTriggerOuts(okFrontPanel_HANDLE h);

/* Pipes: the result is the number of bytes moved, or negative on failure. */
FRONTPANEL_API long okUsbFrontPanel_WriteToPipeIn(okFrontPanel_HANDLE h, int ep, long length, unsigned char* data);
FRONTPANEL_API long okUsbFrontPanel_WriteToBlockPipeIn(okFrontPanel_HANDLE h, int ep, int blockSize, long length,
                                                       unsigned char* data);
FRONTPANEL_API long okUsbFrontPanel_ReadFromPipeOut(okFrontPanel_HANDLE h, int ep, long length, unsigned char* data);
FRONTPANEL_API long okUsbFrontPanel_ReadFromBlockPipeOut(okFrontPanel_HANDLE h, int ep, int blockSize, long length,
                                                         unsigned char* data);

#ifdef __cplusplus
}
#endif

#endif
