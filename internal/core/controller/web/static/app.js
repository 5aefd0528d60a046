// The dashboard's entry module.
import { apiPost } from './api.js';
import { deleteProfile, refreshUI, syncAll, toggleProfile } from './profiles.js';
import { initTheme } from './theme.js';

window.app = { syncAll, toggleProfile, deleteProfile };

initTheme();
initButtons();
initAddForm();
refreshUI();
setInterval(refreshUI, 60000);

// Buttons act through listeners, not inline handlers, which the page's
// content security policy does not run. Cards come and go, so one listener
// on the document serves every dialog button, present and future.
function initButtons() {
  document.addEventListener('click', (event) => {
    const open = event.target.closest('[data-open-dialog]');
    if (open) document.getElementById(open.dataset.openDialog).showModal();
    const close = event.target.closest('[data-close-dialog]');
    if (close) document.getElementById(close.dataset.closeDialog).close();
  });
  document.getElementById('sync-btn').addEventListener('click', () => syncAll());
}

function initAddForm() {
  const form = document.getElementById('add-form');
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const name = form.elements.name.value.trim();
    const apiKey = form.elements.api_key.value.trim();
    if (!name || !apiKey) return;
    try {
      await apiPost('/api/profiles', { name, api_key: apiKey });
    } catch (err) {
      console.error('addProfile:', err);
      return;
    }
    form.reset();
    document.getElementById('add-dialog').close();
    await refreshUI();
  });
}
