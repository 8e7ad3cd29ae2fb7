// A recommendation as a list item, with its one-click action when it has one: a "tune" action
// posts the device's address and the action's settings to the tune endpoint, a "reset_session"
// action posts the address to the session reset. Both pages use it.
import { h, post, showStatus, SEVERITIES } from './lib.js';

const ENDPOINTS = { tune: '/api/devices/tune', reset_session: '/api/devices/reset_session' };

// `statusEl` shows the outcome (the API's error text as is); `onDone` runs after each attempt.
export function renderRecommendation(rec, ip, statusEl, onDone) {
  const sev = SEVERITIES.includes(rec.severity) ? rec.severity : 'info';
  const item = h('li', { class: `rec rec-${sev}`, dataset: { id: String(rec.id ?? '') } },
    h('span', { class: `sev-chip sev-chip-${sev}`, text: sev }),
    h('div', { class: 'rec-text' },
      h('strong', { class: 'rec-title', text: rec.title ?? '' }),
      h('p', { class: 'rec-body', text: rec.body ?? '' })));
  const action = rec.action;
  const path = action && ENDPOINTS[action.type];
  if (path) {
    const caption = String(action.label || action.type);
    const btn = h('button', { type: 'button', class: 'btn btn-small btn-action', text: caption, dataset: { recId: String(rec.id ?? '') } });
    btn.addEventListener('click', async () => {
      btn.disabled = true;
      showStatus(statusEl, 'busy', `${caption}…`);
      const params = action.type === 'tune' && action.params && typeof action.params === 'object' ? action.params : {};
      const res = await post(path, { ip, ...params });
      btn.disabled = false;
      if (res.ok) showStatus(statusEl, 'ok', action.type === 'tune' ? `Applied: ${caption}` : 'Benchmark session reset');
      else showStatus(statusEl, 'error', res.error);
      if (onDone) onDone(res);
    });
    item.append(btn);
  }
  return item;
}
