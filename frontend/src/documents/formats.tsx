// The four document formats: name, description, file extension and icon.

import { FileCode2, FileText } from "lucide-react";
import type { TextKey } from "../i18n/uiText";
import type { DocumentFormat } from "./documentText";

export interface FormatInfo {
  format: DocumentFormat;
  name: TextKey;
  hint: TextKey;
  extension: string;
}

export const DOCUMENT_FORMATS: readonly FormatInfo[] = [
  { format: "markdown", name: "formatMarkdown", hint: "formatMarkdownHint", extension: "md" },
  { format: "pdf", name: "formatPdf", hint: "formatPdfHint", extension: "pdf" },
  { format: "mermaid", name: "formatMermaid", hint: "formatMermaidHint", extension: "mmd" },
  { format: "text", name: "formatText", hint: "formatTextHint", extension: "txt" },
];

export const formatInfo = (format: DocumentFormat): FormatInfo =>
  DOCUMENT_FORMATS.find((info) => info.format === format)!;

export function FormatIcon({ format }: { format: DocumentFormat }) {
  return format === "mermaid" || format === "text" ? (
    <FileCode2 size={15} aria-hidden="true" />
  ) : (
    <FileText size={15} aria-hidden="true" />
  );
}
