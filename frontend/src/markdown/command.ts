// Whether a piece of inline code reads as a command the user would paste into a terminal, so
// that chat answers offer it as a copy button instead of bold text.

const PROGRAMS = new Set(
  (
    "apt apt-get bash cat cd chcp chmod cmd cp curl docker docker-compose echo env find git grep ip ipconfig journalctl kill kubectl " +
    "less ls mkdir mv node npm npx pactl pgrep ping pip pnpm powershell ps pwsh python python3 reg rg rm rsync sc sed sh ssh sudo " +
    "systemctl tail tar taskkill tasklist type where which winget wsl yarn"
  ).split(" "),
);

const VERBS =
  "add|clear|compare|connect|copy|disable|enable|enter|exit|export|find|format|get|import|install|invoke|join|measure|move|new|open|out|read|remove|rename|resolve|restart|save|select|set|show|sort|split|start|stop|test|update|wait|where|write";
// PowerShell's Verb-Noun names: Get-ChildItem, Set-Location.
const VERB_NOUN = new RegExp(`^(?:${VERBS})-[a-z][a-z0-9]*$`, "i");

const BARE_COMMANDS = new Set(["cls", "dir", "exit", "ls", "pwd", "ver", "whoami"]);

// An optional "& ", then the first word (quoted or without spaces), then arguments after spaces.
const SHAPE = /^(&\s)?("[^"]*"|'[^']*'|\S+)(?:\s+([\s\S]*))?$/;
const PATH_START = /^(?:\.\/|\.\.\/|\/|[A-Za-z]:[\\/])/;
const SCRIPT_EXTENSION = /\.(?:exe|cmd|bat|ps1|sh)$/i;
const PLAIN_WORD = /^[\p{L}\p{N}_.-]+$/u;
const LONG_OPTION = /^--[\p{L}\p{N}][\p{L}\p{N}_-]*$/u;

export function looksLikeCommand(text: string): boolean {
  const shape = SHAPE.exec(text.trim());
  if (!shape) return false;
  const [, ampersand, quotedWord, rest] = shape;
  const word = quotedWord!.replace(/^(["'])([\s\S]*)\1$/, "$2");
  const args = rest?.trim() ?? "";
  if (args === "") {
    if (ampersand) return true;
    return BARE_COMMANDS.has(word.toLowerCase()) || VERB_NOUN.test(word);
  }
  const fileName = word
    .split(/[\\/]/)
    .at(-1)!
    .toLowerCase()
    .replace(/\.exe$/, "");
  if (PROGRAMS.has(fileName) || VERB_NOUN.test(word)) return true;
  if (PATH_START.test(word) || SCRIPT_EXTENSION.test(word)) return true;
  return PLAIN_WORD.test(quotedWord!) && args.split(/\s+/).some((arg) => LONG_OPTION.test(arg));
}
