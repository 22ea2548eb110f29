// The small Markdown renderer of the patch notes. Every piece of text is escaped before any
// markup is added, so a tag in a patch note is shown as text and never becomes an element.
import { escapeHtml } from './ui.js';

// Inline markup on escaped text: `code`, then **strong**, then *emphasis*. The three run one after
// the other over the whole line, so asterisks inside a code span are still converted.
export function renderInline(text) {
  return escapeHtml(text)
    .replace(/`([^`]+)`/g, '<code>$1</code>')
    .replace(/\*\*([^*]+)\*\*/g, '<strong>$1</strong>')
    .replace(/\*([^*]+)\*/g, '<em>$1</em>');
}

// Block markup, line by line: "## " and "### " headings, "- " and "* " list items, paragraphs.
export function renderMarkdown(body) {
  const output = [];
  let listOpen = false;
  const closeList = () => {
    if (listOpen) {
      output.push('</ul>');
      listOpen = false;
    }
  };

  for (const rawLine of String(body ?? '').split('\n')) {
    const line = rawLine.replace(/\s+$/, '');
    let match;
    if (line === '') {
      closeList();
      output.push('');
    } else if ((match = /^###\s+(.*)$/.exec(line)) || (match = /^##\s+(.*)$/.exec(line))) {
      closeList();
      output.push(`<h4>${renderInline(match[1])}</h4>`);
    } else if ((match = /^[-*]\s+(.*)$/.exec(line))) {
      if (!listOpen) {
        output.push('<ul>');
        listOpen = true;
      }
      output.push(`<li>${renderInline(match[1])}</li>`);
    } else {
      closeList();
      output.push(`<p>${renderInline(line)}</p>`);
    }
  }
  closeList();
  return output.join('\n');
}
