// The helper's wire records, as the helper writes them (one compact JSON object per line).

export interface DisplayInfo {
  id: number;
  width: number;
  height: number;
  name: string;
}

export interface WindowInfo {
  id: number;
  title: string;
  ownerName: string;
}

export interface AudioDeviceInfo {
  id: string;
  name: string;
  isInput: boolean;
}

export interface VideoDeviceInfo {
  id: string;
  name: string;
}

export interface StreamStatus {
  mode: string;
  connected: boolean;
  bytesStreamed: number;
  segmentsUploaded?: number;
  latency?: number;
}

/** Any line the helper writes as a JSON object; `type` says which kind it is. */
export interface Response {
  type: string;
  state?: string;
  file?: string;
  rms?: number;
  peak?: number;
  micRms?: number;
  micPeak?: number;
  error?: string;
  displays?: DisplayInfo[];
  windows?: WindowInfo[];
  audioDevices?: AudioDeviceInfo[];
  videoDevices?: VideoDeviceInfo[];
  enabled?: boolean;
  cameraDeviceId?: string;
  thumbnail?: string;
  streamStatus?: StreamStatus;
}

/** Audio levels in dBFS (-60 when silent), ten times a second while recording. */
export interface LevelEvent {
  rms: number;
  peak: number;
  micRms: number;
  micPeak: number;
  /** Present while live streaming. */
  streamStatus?: StreamStatus;
}

export interface MicStatus {
  enabled: boolean;
  /** The device's name, after a successful switch. */
  name?: string;
}

export interface CameraStatus {
  enabled: boolean;
  /** The camera's name, when on and known. */
  name?: string;
  cameraDeviceId?: string;
}

export interface SystemAudioStatus {
  enabled: boolean;
}

export type CameraPosition = 'topLeft' | 'topRight' | 'bottomLeft' | 'bottomRight';
export type CameraSize = 'small' | 'medium' | 'large';
export type StreamMode = 'hls' | 'websocket' | 'both';

export interface StartOptions {
  /** Display to record; absent: the first display (or `window`). */
  display?: number;
  /** Window to record instead of a display. */
  window?: number;
  /** Movie file to write; absent: nothing is written (live streaming only). */
  outfile?: string;
  /** Default true. */
  includeMic?: boolean;
  /** Default true. */
  includeSystemAudio?: boolean;
  /** Default false. */
  includeCamera?: boolean;
  cameraPosition?: CameraPosition;
  cameraSize?: CameraSize;
  /** Record audio only (an M4A file). Default false. */
  audioOnly?: boolean;
  streamUrl?: string;
  streamMode?: StreamMode | string;
  /** HLS segment length in seconds. */
  segmentDuration?: number;
}

export interface StartResult {
  /** The camera bubble's camera, when one was asked for and delivered its first frame. */
  camera?: CameraStatus;
  /** Why a camera that was asked for is not in the recording (the recording runs without it). */
  cameraError?: string;
  /** Why live streaming that was asked for was not set up (the recording runs without it). */
  streamingError?: string;
}

export interface StopResult {
  /** The finished movie file; absent when the recording had no `outfile`. */
  file?: string;
}

export interface ToggleMicOptions {
  /** Default true. */
  enabled?: boolean;
  /** Used only when the microphone is not captured yet. */
  micDeviceId?: string;
}

export interface ToggleCameraOptions {
  /** Default true. */
  enabled?: boolean;
  cameraPosition?: CameraPosition;
  cameraSize?: CameraSize;
  cameraDeviceId?: string;
}

export interface ThumbnailOptions {
  /** Pixels; default 900. */
  width?: number;
}

export interface HighlightOptions {
  /** Hex colour such as "#FF8800"; default the system blue. */
  color?: string;
}

/** One line of the microphone monitor: which applications use a microphone. */
export interface MicActivity {
  type: 'mic-activity';
  active: boolean;
  perProcess: boolean;
  apps: MicApp[];
}

export interface MicApp {
  pid: number;
  bundleId?: string;
  name?: string;
  appPath?: string;
  path?: string;
}
