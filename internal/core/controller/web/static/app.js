// The dashboard's entry module.
import { apiPost } from './api.js';
import { deleteProfile, refreshUI, syncAll, toggleProfile } from './profiles.js';
import { initTheme } from './theme.js';

window.app = { syncAll, toggleProfile, deleteProfile };

initTheme();
initAddForm();
refreshUI();
setInterval(refreshUI, 60000);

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
