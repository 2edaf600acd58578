/**
 * Rounds the corners of a top-level X11 window, or puts its previous shapes back.
 *
 * @param handle the window's native handle: an 8-byte buffer holding its X window ID in native
 *   byte order (what the desktop shell's `getNativeWindowHandle()` gives on X11).
 * @param radius a radius in points, greater than 0 and at most 64, to round; null to restore.
 * @returns true when the corners were rounded, or on restore of a valid handle (whether or not
 *   anything had been rounded); false for anything else. Never throws.
 */
export function setCornerRadius(handle: Buffer, radius: number | null): boolean;
