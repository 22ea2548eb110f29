// The performance preset picker: a button that shows the chosen preset and opens a list of the
// four, drawn by the page. A native <select> would open the window system's own list, which does
// not follow the page's colours. The picker keeps the keyboard of a select: Enter, Space or the
// arrow keys open it; the arrow keys, Home and End move; Enter or Space choose; Escape or Tab close
// it without a change. A choice fires "change" on the button, as a select would.

let button = null;
let list = null;

function options() {
  return [...list.querySelectorAll('[role="option"]')];
}

export function presetValue() {
  return button.dataset.value;
}

export function isKnownPreset(value) {
  return options().some((option) => option.dataset.value === value);
}

// Shows a preset as chosen, without a "change" (the saved state read back).
export function setPresetValue(value) {
  const chosen = options().find((option) => option.dataset.value === value);
  if (!chosen) return;
  button.dataset.value = value;
  button.querySelector('.preset-choice').textContent = chosen.textContent;
  for (const option of options()) option.setAttribute('aria-selected', String(option === chosen));
}

// The High preset is what suits Apple's M-series chips, and says so only on the Mac.
export function fitPresetsToPlatform(platform) {
  const high = list.querySelector('[data-value="high"]');
  high.textContent = platform === 'macos' ? 'High · recommended for M-series' : 'High · sharper detail';
  setPresetValue(presetValue());
}

function isOpen() {
  return !list.hidden;
}

function highlight(option) {
  for (const candidate of options()) candidate.classList.toggle('highlighted', candidate === option);
  list.setAttribute('aria-activedescendant', option.id);
  option.scrollIntoView({ block: 'nearest' });
}

function highlighted() {
  return options().find((option) => option.classList.contains('highlighted')) ?? options()[0];
}

function open() {
  if (isOpen()) return;
  list.hidden = false;
  button.setAttribute('aria-expanded', 'true');
  highlight(options().find((option) => option.dataset.value === presetValue()) ?? options()[0]);
  list.focus();
}

function close({ focusButton = true } = {}) {
  if (!isOpen()) return;
  list.hidden = true;
  button.setAttribute('aria-expanded', 'false');
  if (focusButton) button.focus();
}

function choose(option) {
  const changed = option.dataset.value !== presetValue();
  setPresetValue(option.dataset.value);
  close();
  if (changed) button.dispatchEvent(new Event('change', { bubbles: true }));
}

function onListKey(event) {
  const all = options();
  const index = all.indexOf(highlighted());
  const moves = { ArrowDown: index + 1, ArrowUp: index - 1, Home: 0, End: all.length - 1 };
  if (event.key in moves) {
    event.preventDefault();
    highlight(all[Math.max(0, Math.min(all.length - 1, moves[event.key]))]);
  } else if (event.key === 'Enter' || event.key === ' ') {
    event.preventDefault();
    // The page's Enter (launch) must not also see it.
    event.stopPropagation();
    choose(highlighted());
  } else if (event.key === 'Escape') {
    // Only the list closes; an open dialog behind it stays.
    event.preventDefault();
    event.stopPropagation();
    close();
  } else if (event.key === 'Tab') {
    close({ focusButton: false });
  }
}

export function attachPresetPicker() {
  button = document.getElementById('perf-preset');
  list = document.getElementById('perf-preset-list');
  button.addEventListener('click', () => (isOpen() ? close() : open()));
  button.addEventListener('keydown', (event) => {
    if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      event.preventDefault();
      open();
    }
  });
  list.addEventListener('keydown', onListKey);
  for (const option of options()) {
    option.addEventListener('click', () => choose(option));
    option.addEventListener('mousemove', () => highlight(option));
  }
  // A click anywhere else closes the list, as a focus leaving it does.
  document.addEventListener('pointerdown', (event) => {
    if (isOpen() && !list.contains(event.target) && !button.contains(event.target)) close({ focusButton: false });
  });
  list.addEventListener('focusout', (event) => {
    if (isOpen() && !list.contains(event.relatedTarget) && event.relatedTarget !== button) close({ focusButton: false });
  });
  setPresetValue(button.dataset.value);
}
