// Where the remote screen is on the page: positions on the page become fractions of the
// picture actually shown. The bars that object-fit: contain leaves around the picture are not
// part of the remote screen, and a pinch zoom (a transform on the video) is followed because
// getBoundingClientRect() includes it. Every input source maps its positions through here.

// The rectangle the picture occupies inside the element (object-fit: contain leaves bars).
export function contentRect(elRect, videoWidth, videoHeight) {
  if (!videoWidth || !videoHeight || !elRect.width || !elRect.height) return elRect;
  const scale = Math.min(elRect.width / videoWidth, elRect.height / videoHeight);
  const w = videoWidth * scale;
  const h = videoHeight * scale;
  return {
    left: elRect.left + (elRect.width - w) / 2,
    top: elRect.top + (elRect.height - h) / 2,
    width: w,
    height: h,
  };
}

// A point as fractions of rect, clamped to [0, 1].
export function toFraction(clientX, clientY, rect) {
  const clamp = (v) => (Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : 0);
  return {
    x: clamp((clientX - rect.left) / rect.width),
    y: clamp((clientY - rect.top) / rect.height),
  };
}

// The mapping of one video element: rect() is the picture on the page now, at(x, y) the remote
// screen's fractions under a page point.
export function screenMap(video) {
  const rect = () => contentRect(video.getBoundingClientRect(), video.videoWidth, video.videoHeight);
  return { rect, at: (clientX, clientY) => toFraction(clientX, clientY, rect()) };
}
