// Formatters for what the page shows. Each takes a number as the back end sends it.

const MINUTE = 60;
const HOUR = 3600;
const DAY = 86400;

function isMissing(value) {
  return value === undefined || value === null || Number.isNaN(Number(value));
}

// Server uptime: "2d 5h", "3h 12m" or "0m"; "—" for a missing, zero or negative value.
export function formatUptime(seconds) {
  if (isMissing(seconds) || Number(seconds) <= 0) return '—';
  const total = Number(seconds);
  const days = Math.floor(total / DAY);
  const hours = Math.floor((total % DAY) / HOUR);
  const minutes = Math.floor((total % HOUR) / MINUTE);
  if (days > 0) return `${days}d ${hours}h`;
  if (hours > 0) return `${hours}h ${minutes}m`;
  return `${minutes}m`;
}

// The local time of day of a Unix time in seconds ("3:07 PM" in a United States locale); "—" for
// a missing or zero value.
export function formatTime(unix) {
  if (isMissing(unix) || Number(unix) === 0) return '—';
  return new Date(Number(unix) * 1000).toLocaleTimeString([], { hour: 'numeric', minute: '2-digit' });
}

// Byte sizes of the launch bar: "1023 B", "1.5 KB", "1.0 MB", "3.0 GB".
export function formatBytes(n) {
  const bytes = Number(n) || 0;
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  if (bytes < 1024 * 1024 * 1024) return `${(bytes / 1024 / 1024).toFixed(1)} MB`;
  return `${(bytes / 1024 / 1024 / 1024).toFixed(1)} GB`;
}

// Byte sizes of the mods panel: "5.0 B", "1.5 KB", "10 KB", "2048 GB"; empty for a missing or zero
// value.
export function fmtBytes(n) {
  if (isMissing(n) || Number(n) === 0) return '';
  const units = ['B', 'KB', 'MB', 'GB'];
  let value = Number(n);
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  // A value that rounds up to 1024 is written in the next unit ("1.0 MB", never "1024 KB").
  if (Math.round(value) >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const number = value < 10 ? value.toFixed(1) : String(Math.round(value));
  return `${number} ${units[unit]}`;
}

// How long ago the last character was played: "just now", "5m ago", "3h ago", "yesterday",
// "4d ago".
export function formatAgo(seconds) {
  const age = Number(seconds);
  if (!(age >= 90)) return 'just now';
  if (age < HOUR) return `${Math.floor(age / MINUTE)}m ago`;
  if (age < DAY) return `${Math.floor(age / HOUR)}h ago`;
  const days = Math.floor(age / DAY);
  return days === 1 ? 'yesterday' : `${days}d ago`;
}

// A count with its noun: "1 file", "2 files", "0 files".
export function countOf(count, noun) {
  return `${count} ${Number(count) === 1 ? noun : `${noun}s`}`;
}
