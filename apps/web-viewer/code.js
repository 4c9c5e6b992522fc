// The host code: nine digits, typed with or without dashes or spaces.

// The nine digits of a typed code, or null when it is not a valid code.
export function normalizeCode(text) {
  const digits = String(text ?? '').replace(/[\s\-.]/g, '');
  return /^[0-9]{9}$/.test(digits) ? digits : null;
}

// "123456789" -> "123-456-789".
export function formatCode(digits) {
  return `${digits.slice(0, 3)}-${digits.slice(3, 6)}-${digits.slice(6, 9)}`;
}
