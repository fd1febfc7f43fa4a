// Stand-in page used until the real page is built: shows the version and the events it receives.
const q = window.__quillmere;
const root = document.getElementById('root');
const title = document.createElement('h1');
title.textContent = 'Quillmere';
const version = document.createElement('p');
version.id = 'version';
const log = document.createElement('ul');
log.id = 'events';
root.append(title, version, log);

for (const name of ['open-settings', 'open-wizard', 'open-easy-wizard', 'menu-add-file', 'menu-add-folder',
  'menu-export-selected', 'drag-enter', 'drag-over', 'drag-drop', 'drag-leave', 'pipeline-progress', 'runs-changed']) {
  q.listen(name, (payload) => {
    const li = document.createElement('li');
    li.textContent = `${name} ${JSON.stringify(payload)}`;
    log.append(li);
  });
}
q.ready();
q.invoke('app_version').then((v) => { version.textContent = `version ${v}`; },
  (e) => { version.textContent = `error: ${e.message}`; });
requestAnimationFrame(() => requestAnimationFrame(() => {
  document.documentElement.dataset.firstPaintMs = String(performance.now());
}));
