// Where the session's toolbar sits. On a desktop it takes a strip above the picture (the
// picture keeps its aspect ratio in the rest of the page) or folds to a small handle, and it is
// folded in full screen; it comes back from the handle, from the page's top edge or with
// Ctrl+Alt+Q. On a phone or a narrow window it is a menu button that opens over the picture,
// at the side in landscape, where the picture leaves room; a portrait phone gets a hint to turn.

// Whether the pointer is at the page's top edge (where moving shows a folded toolbar).
export const TOP_EDGE_PX = 3;

export function setupToolbar({ sessionView, toolbar, toggle, fold, handle, rotateHint, items }) {
  const compactQuery = window.matchMedia('(max-width: 760px), (pointer: coarse)');
  const portraitQuery = window.matchMedia('(orientation: portrait)');
  let folded = false;
  let hintDismissed = false;

  const apply = () => {
    const compact = compactQuery.matches;
    toolbar.classList.toggle('compact', compact);
    sessionView.classList.toggle('compact', compact);
    sessionView.classList.toggle('landscape', compact && !portraitQuery.matches);
    sessionView.classList.toggle('folded', !compact && folded);
    handle.hidden = compact || !folded;
    toolbar.hidden = !compact && folded;
    rotateHint.hidden = !(compact && portraitQuery.matches && !hintDismissed &&
      sessionView.dataset.state === 'connected');
    // What the strip takes at the top: panels and notices start below it.
    const bar = compact ? toggle.offsetTop + toggle.offsetHeight : folded ? 0 : toolbar.offsetHeight;
    sessionView.style.setProperty('--bar', `${bar}px`);
  };
  // Compact: open or close the menu. Desktop: show the strip or fold it.
  const show = (open) => {
    if (compactQuery.matches) {
      toolbar.classList.toggle('collapsed', !open);
      toggle.setAttribute('aria-expanded', String(open));
    } else {
      folded = !open;
    }
    apply();
  };
  const isOpen = () => (compactQuery.matches ? !toolbar.classList.contains('collapsed') : !folded);

  const onCompactChange = () => {
    show(!compactQuery.matches);
  };
  compactQuery.addEventListener?.('change', onCompactChange);
  portraitQuery.addEventListener?.('change', apply);
  fold.addEventListener('click', () => show(false));
  handle.addEventListener('click', () => show(true));
  toggle.addEventListener('click', () => show(!isOpen()));
  rotateHint.addEventListener('click', () => {
    hintDismissed = true;
    apply();
  });
  // Moving to the top edge shows a folded toolbar; it folds again when the pointer goes back
  // down to the picture, as it was.
  let shownByEdge = false;
  sessionView.addEventListener('pointermove', (ev) => {
    if (compactQuery.matches || ev.pointerType === 'touch') return;
    if (folded && ev.clientY <= TOP_EDGE_PX) {
      shownByEdge = true;
      show(true);
    } else if (shownByEdge && !toolbar.contains(ev.target) && ev.clientY > toolbar.offsetHeight + 40) {
      shownByEdge = false;
      show(false);
    }
  });
  // Full screen starts folded; leaving it shows the toolbar again.
  document.addEventListener('fullscreenchange', () => {
    shownByEdge = false;
    show(!document.fullscreenElement);
  });
  // On a small screen the menu closes when the picture is touched or a button did its job.
  sessionView.addEventListener('pointerdown', (ev) => {
    if (compactQuery.matches && ev.target.id === 'screen') show(false);
  });
  items.addEventListener('click', (ev) => {
    if (compactQuery.matches && ev.target.closest('button')) show(false);
  });
  // The strip wraps onto more rows in a narrow window.
  if (typeof ResizeObserver === 'function') new ResizeObserver(() => apply()).observe(toolbar);
  onCompactChange();
  return {
    show,
    refresh: apply,
    get compact() {
      return compactQuery.matches;
    },
    get open() {
      return isOpen();
    },
  };
}
