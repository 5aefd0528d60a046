// The dashboard's stylesheet holds only the classes its page and modules use.
module.exports = {
  content: ['../templates/index.html', '../static/*.js'],
  darkMode: 'class',
  theme: { extend: {} },
  plugins: [],
};
