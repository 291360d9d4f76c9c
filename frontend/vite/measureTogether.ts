// Mermaid measures each label as soon as it has written it: the width of its first line, the
// box of its text, the box of the shape around it. A measurement after any change to the page
// lays the page out again, so a diagram of a few hundred nodes pays for about a thousand layouts.
// Mermaid draws all the nodes of a diagram side by side (and then all its edges), each one
// waiting on its own measurements. A measurement taken through measureTogether waits until the
// others being drawn have come to theirs too; then all of them are read in one go, which lays
// the page out once.
//
// What a label measures is its own elements only, which are where its drawing left them while
// it waited; nothing else is changed between the reads. The clean-ups of a batch (taking out
// the elements written only to be measured) run after all its reads, and every waiting drawing
// goes on after the clean-ups, in the order it asked. The patches make every label wait on the
// same measurements whatever it holds (an empty one too), so the drawings go on in the order
// they began and add their elements to the diagram in the order they would have.

type Waiting = {
  read: () => unknown;
  cleanUp?: () => void;
  resolve: (value: unknown) => void;
  reject: (error: unknown) => void;
};

let waiting: Waiting[] = [];
let lastCount = 0;

export function measureTogether<T>(read: () => T, cleanUp?: () => void): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    if (waiting.length === 0) {
      lastCount = 0;
      queueMicrotask(readWhenAllHaveAsked);
    }
    waiting.push({ read, cleanUp, resolve: resolve as (value: unknown) => void, reject });
  });
}

// The drawings go on a step at a time through the microtask queue. A turn of the queue that
// brought no new measurement means every drawing that could get on without one has done so.
function readWhenAllHaveAsked() {
  if (waiting.length !== lastCount) {
    lastCount = waiting.length;
    queueMicrotask(readWhenAllHaveAsked);
    return;
  }
  const batch = waiting;
  waiting = [];
  const outcomes: ({ value: unknown } | { error: unknown })[] = batch.map(({ read }) => {
    try {
      return { value: read() };
    } catch (error) {
      return { error };
    }
  });
  // A clean-up that fails fails its own measurement, as it would have without waiting.
  batch.forEach(({ cleanUp }, index) => {
    try {
      cleanUp?.();
    } catch (error) {
      outcomes[index] = { error };
    }
  });
  batch.forEach(({ resolve, reject }, index) => {
    const outcome = outcomes[index]!;
    if ("error" in outcome) reject(outcome.error);
    else resolve(outcome.value);
  });
}
