export { OrvoHelper, startHelper, CAMERA_FIRST_FRAME_MS, SHUTDOWN_WATCHDOG_MS } from './helper';
export type { HelperOptions, CallOptions, HelperEvents } from './helper';
export { MicMonitor, startMicMonitor } from './micMonitor';
export type { MicMonitorEvents } from './micMonitor';
export {
  HelperError, HelperExitedError, HelperNotFoundError, HelperTimeoutError, resolveHelperPath,
} from './process';
export type { SpawnOptions } from './process';
export type { ExitInfo } from './lines';
export * from './protocol';
