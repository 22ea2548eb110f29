// Speed and time left of a download, from the byte counters of its progress events and the clock.
// The clock is a parameter so that tests can drive it.

// A new sample is taken at most this often; events that come closer together only update the byte
// count, so that bursts of small events do not make the speed jump.
const SAMPLE_MS = 500;
// Weight of the newest sample in the smoothed speed (an exponential moving average).
const WEIGHT = 0.3;

export function createRateMeter({ now = () => performance.now() } = {}) {
  let last = null;
  let rate = null;
  return {
    // Takes the counters of one event; answers the smoothed speed in bytes per second and the
    // seconds left (each null while unknown: before two samples, or without a total).
    update(received, total) {
      const bytes = Number(received) || 0;
      const time = now();
      if (last === null || bytes < last.bytes) {
        // The first event, or a counter that went back (a new phase or a restart): start again.
        last = { bytes, time };
        rate = null;
      } else if (time - last.time >= SAMPLE_MS) {
        const sample = ((bytes - last.bytes) * 1000) / (time - last.time);
        rate = rate === null ? sample : WEIGHT * sample + (1 - WEIGHT) * rate;
        last = { bytes, time };
      }
      const left = Number(total) > bytes && rate > 0 ? (Number(total) - bytes) / rate : null;
      return { rate, secondsLeft: left };
    },
    reset() {
      last = null;
      rate = null;
    },
  };
}

// "2.4 MB/s"; the units step by 1024 like the launch bar's sizes.
// A speed that rounds up to the next unit is written in that unit ("1.0 MB/s", never "1024.0 KB/s").
export function formatRate(bytesPerSecond) {
  const value = Math.max(0, Number(bytesPerSecond) || 0);
  if (Math.round(value) < 1024) return `${Math.round(value)} B/s`;
  if (Number((value / 1024).toFixed(1)) < 1024) return `${(value / 1024).toFixed(1)} KB/s`;
  return `${(value / 1024 / 1024).toFixed(1)} MB/s`;
}

// "45 s left", "3 min left", "1 h 20 min left".
export function formatTimeLeft(seconds) {
  const value = Math.max(0, Number(seconds) || 0);
  if (value < 60) return `${Math.max(1, Math.ceil(value))} s left`;
  if (value < 3600) return `${Math.ceil(value / 60)} min left`;
  const hours = Math.floor(value / 3600);
  const minutes = Math.round((value % 3600) / 60);
  return minutes > 0 ? `${hours} h ${minutes} min left` : `${hours} h left`;
}

// The speed and time left as one text (" · " between them), or an empty text while unknown.
export function rateText({ rate, secondsLeft }) {
  if (rate === null || rate === undefined) return '';
  const parts = [formatRate(rate)];
  if (secondsLeft !== null && secondsLeft !== undefined) parts.push(formatTimeLeft(secondsLeft));
  return parts.join(' · ');
}
