// Which relay the page talks to. The page served by a relay (or by the host itself) uses that
// server's /ws; a link can name another relay with ?signaling=, but the page asks first, since
// a foreign relay would see the code and the login.

// The relay a ?signaling= parameter names, when it is a valid ws:/wss: URL other than the
// page's own /ws; null otherwise.
export function foreignSignaling(param, loc) {
  if (typeof param !== 'string' || !param || param.length > 512) return null;
  let url;
  try {
    url = new URL(param);
  } catch {
    return null;
  }
  if (url.protocol !== 'ws:' && url.protocol !== 'wss:') return null;
  if (url.username || url.password) return null;
  const own = `${loc.protocol === 'https:' ? 'wss:' : 'ws:'}//${loc.host}`;
  if (`${url.protocol}//${url.host}` === own) return null;
  url.hash = '';
  return url.href;
}
