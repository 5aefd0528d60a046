// The account list: drawing it from the API and the actions on it.
import { apiGet, apiPost } from './api.js';
import { projectionWords, renderChart } from './chart.js';

// Text for HTML content and double- or single-quoted attributes.
function escapeHTML(text) {
  return String(text)
    .replaceAll('&', '&amp;')
    .replaceAll('<', '&lt;')
    .replaceAll('>', '&gt;')
    .replaceAll('"', '&quot;')
    .replaceAll("'", '&#39;');
}

export async function refreshUI() {
  try {
    // The alerts are a garnish: the accounts show even when they fail.
    const quiet = (what) => (err) => (console.error(`${what}:`, err), []);
    const [profiles, alerts, history] = await Promise.all([
      apiGet('/api/profiles'),
      apiGet('/api/alerts').catch(quiet('alerts')),
      apiGet('/api/history?days=35').catch(quiet('history')),
    ]);
    if (Array.isArray(profiles)) {
      renderProfiles(profiles, Array.isArray(alerts) ? alerts : [], Array.isArray(history) ? history : []);
    }
  } catch (err) {
    console.error('refreshUI:', err);
  }
}

// "2026-12-01" for the month of `date`, in local time and in UTC (the
// billing month may be either's).
function monthStarts(date) {
  const two = (n) => String(n).padStart(2, '0');
  return [
    `${date.getFullYear()}-${two(date.getMonth() + 1)}-01`,
    `${date.getUTCFullYear()}-${two(date.getUTCMonth() + 1)}-01`,
  ];
}

// Per profile name, the highest threshold crossed this month.
function topAlerts(alerts, now = new Date()) {
  const months = monthStarts(now);
  const top = new Map();
  for (const a of alerts) {
    if (!months.includes(a.period_start)) continue;
    const best = top.get(a.profile);
    if (!best || a.threshold_percent > best.threshold_percent) top.set(a.profile, a);
  }
  return top;
}

function when(text) {
  const t = new Date(text);
  return t.toLocaleString(undefined, { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
}

export function renderAlertBadge(a) {
  if (!a) return '';
  const colour = a.threshold_percent >= 100
    ? 'bg-red-100 text-red-700 dark:bg-red-900/40 dark:text-red-300'
    : 'bg-amber-100 text-amber-700 dark:bg-amber-900/40 dark:text-amber-300';
  const title = `${a.threshold_percent}% crossed ${when(a.fired_at)} \u00b7 ${a.state}`;
  return `<span class="alert-badge ml-2 rounded-full px-2 py-0.5 text-xs font-medium ${colour}"` +
    ` title="${escapeHTML(title)}">${escapeHTML(a.threshold_percent)}%</span>`;
}

export function renderAlerts(alerts) {
  const panel = document.getElementById('alerts-panel');
  if (!panel) return;
  panel.classList.toggle('hidden', alerts.length === 0);
  document.getElementById('alert-list').innerHTML = alerts.slice(0, 10).map((a) => `
      <li class="alert-item flex items-baseline justify-between gap-4 py-2 text-sm">
        <span><span class="font-medium">${escapeHTML(a.profile)}</span> crossed ${escapeHTML(a.threshold_percent)}%
          <span class="text-neutral-500">(${escapeHTML(a.usage_percent.toFixed(1))}%,
          $${escapeHTML(a.spend_usd.toFixed(2))} of $${escapeHTML(Math.round(a.limit_usd))})</span></span>
        <span class="shrink-0 text-xs text-neutral-500" title="${escapeHTML(a.last_error)}">${escapeHTML(when(a.fired_at))} \u00b7 ${escapeHTML(a.state)}</span>
      </li>`).join('');
}

export function renderProfiles(profiles, alerts = [], history = []) {
  renderAlerts(alerts);
  const top = topAlerts(alerts);
  const histories = new Map(history.map((h) => [h.name, h]));
  const enabled = profiles.filter((p) => p.enabled).length;
  document.getElementById('header-stats').textContent = `${enabled}/${profiles.length} active`;
  const list = document.getElementById('profile-list');
  if (profiles.length === 0) {
    list.innerHTML = `
      <div id="empty-state" class="rounded-lg border border-dashed border-neutral-300 py-12 text-center dark:border-neutral-700">
        <p class="mb-4 text-sm text-neutral-500">No accounts configured.</p>
        <button type="button" data-open-dialog="add-dialog"
                class="rounded-md bg-blue-600 px-3 py-1.5 text-sm font-medium text-white hover:bg-blue-700">+ Add Your First Account</button>
      </div>`;
    return;
  }
  list.innerHTML = profiles.map((p) => renderCard(p, top.get(p.name), histories.get(p.name))).join('');
  // Names reach the actions as data, read back from the card's attribute:
  // never spliced into script text.
  for (const card of list.querySelectorAll('[data-name]')) {
    const name = card.dataset.name;
    card.querySelector('[data-action="toggle"]').addEventListener('click', () => window.app.toggleProfile(name));
    card.querySelector('[data-action="delete"]').addEventListener('click', () => window.app.deleteProfile(name));
  }
}

export function renderCard(p, alert, history) {
  const on = p.enabled;
  const track = on ? 'bg-blue-600' : 'bg-neutral-300 dark:bg-neutral-700';
  const knob = on ? 'translate-x-5' : 'translate-x-0';
  const pill = on
    ? ''
    : '<span class="ml-2 rounded-full bg-neutral-200 px-2 py-0.5 text-xs text-neutral-600 dark:bg-neutral-800 dark:text-neutral-400">disabled</span>';
  return `
    <div class="profile-card flex items-center gap-4 rounded-lg border border-neutral-200 bg-white px-4 py-3 dark:border-neutral-800 dark:bg-neutral-900"
         data-name="${escapeHTML(p.name)}">
      <button type="button" role="switch" aria-checked="${on}" data-action="toggle"
              class="toggle relative inline-flex h-6 w-11 shrink-0 items-center rounded-full transition ${track}">
        <span class="inline-block h-5 w-5 rounded-full bg-white shadow transition ${knob}"></span>
      </button>
      <div class="min-w-0 flex-1">
        <div class="flex items-center"><span class="profile-name truncate font-medium">${escapeHTML(p.name)}</span>${renderAlertBadge(alert)}${pill}</div>
        <div class="spend text-sm">${renderSpend(p)}</div>
        ${history ? renderTrend(history) : ''}
      </div>
      <div class="sync text-xs">${renderSync(p)}</div>
      <button type="button" aria-label="Delete" data-action="delete"
              class="delete text-neutral-400 hover:text-red-600">
        <span class="material-symbols-outlined" aria-hidden="true"><svg viewBox="0 -960 960 960" aria-hidden="true"><path d="M261-120q-24.75 0-42.37-17.63Q201-155.25 201-180v-570h-41v-60h188v-30h264v30h188v60h-41v570q0 24-18 42t-42 18H261Zm438-630H261v570h438v-570ZM367-266h60v-399h-60v399Zm166 0h60v-399h-60v399ZM261-750v570-570Z"/></svg></span>
      </button>
    </div>`;
}

// The chart and the projection in words; the history shapes no markup but the SVG's numbers.
export function renderTrend(history) {
  return `<div class="trend">${renderChart(history)}` +
    `<div class="projection-words text-xs text-neutral-500">${escapeHTML(projectionWords(history.projection))}</div></div>`;
}

export function renderSpend(p) {
  if (!(p.monthly_limit_usd > 0)) return '<span class="text-neutral-400">No data</span>';
  const pct = p.usage_percent;
  const color = pct > 90 ? 'text-red-600' : pct > 70 ? 'text-amber-500' : 'text-green-600';
  return `$${p.monthly_spend_usd.toFixed(2)} / $${Math.round(p.monthly_limit_usd)} ` +
    `<span class="usage ${color}">${pct.toFixed(1)}%</span>`;
}

export function renderSync(p) {
  if (p.last_sync) {
    const t = new Date(p.last_sync);
    const two = (n) => String(n).padStart(2, '0');
    return `<span class="text-neutral-500">synced ${two(t.getHours())}:${two(t.getMinutes())}</span>`;
  }
  if (p.last_sync_error) {
    return `<span class="text-red-600" title="${escapeHTML(p.last_sync_error)}">sync error</span>`;
  }
  return '<span class="text-neutral-400">pending</span>';
}

export async function toggleProfile(name) {
  try {
    await apiPost(`/api/profiles/${encodeURIComponent(name)}/toggle`);
  } catch (err) {
    console.error('toggleProfile:', err);
  }
  await refreshUI();
}

export async function deleteProfile(name) {
  if (!window.confirm('Remove account?')) return;
  try {
    await apiPost(`/api/profiles/${encodeURIComponent(name)}/delete`);
  } catch (err) {
    console.error('deleteProfile:', err);
  }
  await refreshUI();
}

export async function syncAll() {
  const button = document.getElementById('sync-btn');
  button.disabled = true;
  button.textContent = 'Syncing\u2026';
  try {
    await apiPost('/api/sync');
  } catch (err) {
    console.error('syncAll:', err);
  } finally {
    button.disabled = false;
    button.textContent = 'Sync All';
  }
  await refreshUI();
}
