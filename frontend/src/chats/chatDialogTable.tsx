// The project chats' dialog: the question before a chat tab that would lose something closes.

import type { DialogRenderers } from "../app/DialogHost";
import type { DialogScreen } from "../app/dialogScreen";
import { CloseChatDialog } from "./CloseChatDialog";

export function chatDialogs(screen: DialogScreen): DialogRenderers {
  return {
    "close-chat": (request) => <CloseChatDialog question={request} onClose={screen.closeDialog} />,
  };
}
