import { spawn, ChildProcess } from 'node:child_process';
import { accessSync, constants, statSync } from 'node:fs';
import * as path from 'node:path';

export const HELPER_NAME = 'OrvoHelper';

/** The helper's answer: an "error" response, with its text as the message. */
export class HelperError extends Error {
  override name = 'HelperError';
  constructor(message: string, readonly command: string) {
    super(message);
  }
}

/** The helper program could not be found or started. */
export class HelperNotFoundError extends Error {
  override name = 'HelperNotFoundError';
}

/** The helper ended while a command waited for its answer. */
export class HelperExitedError extends Error {
  override name = 'HelperExitedError';
  constructor(message: string, readonly exitCode: number | null, readonly signal: NodeJS.Signals | null) {
    super(message);
  }
}

/** A command's answer did not come within its time limit. */
export class HelperTimeoutError extends Error {
  override name = 'HelperTimeoutError';
}

export interface SpawnOptions {
  /** Path of the OrvoHelper program; default: the first `OrvoHelper` on PATH. */
  helperPath?: string;
  /** Environment of the helper; default: this process's. */
  env?: NodeJS.ProcessEnv;
  cwd?: string;
}

function isExecutableFile(file: string): boolean {
  try {
    if (!statSync(file).isFile()) return false;
    accessSync(file, constants.X_OK);
    return true;
  } catch {
    return false;
  }
}

/** The helper's path: the option when given, else the first executable `OrvoHelper` on PATH. */
export function resolveHelperPath(options: SpawnOptions): string {
  if (options.helperPath !== undefined) {
    if (!isExecutableFile(options.helperPath)) {
      throw new HelperNotFoundError(`OrvoHelper not found: ${options.helperPath} is not an executable file`);
    }
    return path.resolve(options.helperPath);
  }
  const searchPath = (options.env ?? process.env).PATH ?? '';
  for (const dir of searchPath.split(path.delimiter)) {
    if (!dir) continue;
    const candidate = path.join(dir, HELPER_NAME);
    if (isExecutableFile(candidate)) return candidate;
  }
  throw new HelperNotFoundError(
    `OrvoHelper not found on PATH (${searchPath || 'empty'}); install it or pass helperPath`);
}

/** Starts the program and waits until it runs. */
export function spawnHelper(file: string, args: string[], options: SpawnOptions): Promise<ChildProcess> {
  return new Promise((resolve, reject) => {
    const child = spawn(file, args, {
      env: options.env ?? process.env,
      cwd: options.cwd,
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    const onError = (err: NodeJS.ErrnoException) => {
      reject(new HelperNotFoundError(`cannot start ${file}: ${err.message}`));
    };
    child.once('error', onError);
    child.once('spawn', () => {
      child.off('error', onError);
      resolve(child);
    });
  });
}

export function describeExit(code: number | null, signal: NodeJS.Signals | null): string {
  if (signal) return `was killed by signal ${signal}`;
  return `exited with code ${code}`;
}
