// Parts of the page that are separate modules, loaded on first use. While one loads its place
// shows a spinner with the feature's title; a module that cannot load shows that in its place
// and the rest of the screen keeps working.

import { Component, lazy, Suspense, useState, type ComponentType, type ReactNode } from "react";
import { describeError } from "../i18n/describeError";
import { uiText } from "../i18n/uiText";
import { Spinner } from "../ui/Modal";

export interface LazyModule<P> {
  View: ComponentType<P & { fallbackAction?: ReactNode }>;
  // Starts loading early (when the pointer comes near the button that opens it).
  preload: () => void;
  // Settles once the module is loaded or has failed to; opening after it skips the loading state.
  ready: () => Promise<void>;
}

// `quiet`: nothing stands in the module's place while it loads (for small parts of a screen that
// has its own loading state, or that show nothing most of the time).
export function lazyModule<P extends object>(
  title: () => string,
  load: () => Promise<{ default: ComponentType<P> }>,
  { quiet = false }: { quiet?: boolean } = {},
): LazyModule<P> {
  let loading: Promise<{ default: ComponentType<P> }> | null = null;
  // Once loaded the module is drawn at once: through Suspense React would hold a just-resolved
  // module back until its fallback had shown for 300 ms.
  let loaded: ComponentType<P> | null = null;
  const start = () => {
    loading ??= load()
      .then((module) => {
        loaded = module.default;
        return module;
      })
      .catch((error: unknown) => {
        // A later attempt (the next time the feature opens) may succeed.
        loading = null;
        throw error;
      });
    return loading;
  };
  let Lazy = lazy(start);

  function View(props: P & { fallbackAction?: ReactNode }) {
    const { fallbackAction, ...rest } = props;
    // A view first drawn while its module loaded stays in that form: switching it to the loaded
    // form would draw a new instance and lose the state of the old one.
    const [drawnWhileLoading] = useState(() => loaded === null);
    if (loaded && !drawnWhileLoading) {
      const Loaded = loaded;
      return (
        <ModuleBoundary title={title()} action={fallbackAction} onReset={() => (Lazy = lazy(start))}>
          <Loaded {...(rest as unknown as P & React.JSX.IntrinsicAttributes)} />
        </ModuleBoundary>
      );
    }
    return (
      <ModuleBoundary title={title()} action={fallbackAction} onReset={() => (Lazy = lazy(start))}>
        <Suspense
          fallback={
            quiet ? null : (
              <div className="module-loading" role="status">
                <Spinner />
                {uiText("loadingModule", title())}
              </div>
            )
          }
        >
          <Lazy {...(rest as unknown as P & React.JSX.IntrinsicAttributes)} />
        </Suspense>
      </ModuleBoundary>
    );
  }
  return {
    View,
    preload: () => void start().catch(() => undefined),
    ready: () =>
      start().then(
        () => undefined,
        () => undefined,
      ),
  };
}

interface BoundaryProps {
  title: string;
  action?: ReactNode;
  onReset: () => void;
  children: ReactNode;
}

class ModuleBoundary extends Component<BoundaryProps, { error: unknown }> {
  override state: { error: unknown } = { error: null };

  static getDerivedStateFromError(error: unknown) {
    return { error };
  }

  override componentWillUnmount(): void {
    if (this.state.error !== null) this.props.onReset();
  }

  override render() {
    if (this.state.error === null) return this.props.children;
    return (
      <div className="module-failed" role="alert">
        <p className="module-failed-title">{uiText("moduleLoadFailed", this.props.title)}</p>
        <p className="module-failed-reason">{describeError(this.state.error)}</p>
        {this.props.action}
      </div>
    );
  }
}
