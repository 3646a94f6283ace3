/* SPDX-License-Identifier: MIT */
/* System operations of the appliance platform: device identity, user agent and
 * service control. */
#ifndef KOVA_PLATFORM_KOVASDK_H
#define KOVA_PLATFORM_KOVASDK_H

#ifdef __cplusplus
extern "C" {
#endif

/* Serial number of the device, NUL-terminated in buf, the same for every
 * caller whatever its ids. >= 0 success; < 0 failure with the core error
 * record set. */
int HLIBGetSerialNumber(char *buf, int size);

/* MAC address of the primary network interface as "aa:bb:cc:dd:ee:ff".
 * >= 0 success; < 0 failure with the core error record set. */
int KOVAHovinfoCloudServiceGetMacAddress(char *buf, int size);

/* User-agent text naming client and the platform version. 0 success; any
 * other value failure. */
int HLIBHovinfoUserAgentGet(const char *client, char *buf, int size);

/* 1 when the service is enabled in the init system, 0 when it is not or
 * there is no init system to ask, -1 on failure. */
int HLIBServiceIsEnabled(const char *service);

/* Stops the service through the init system; 0 success, -1 failure. flags 0
 * waits for the stop to finish. */
int HLIBServiceStop(const char *service, int flags);

#ifdef __cplusplus
}
#endif

#endif /* KOVA_PLATFORM_KOVASDK_H */
