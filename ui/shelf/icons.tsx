export function SearchIcon() {
  return (
    <svg width="15" height="15" viewBox="0 0 15 15" fill="none" stroke="currentColor" strokeWidth="1.4" strokeLinecap="round" aria-hidden="true">
      <circle cx="6.5" cy="6.5" r="4.8" />
      <path d="M10.2 10.2 L14 14" />
    </svg>
  );
}

export function UpdateIcon() {
  return (
    <svg
      width="16"
      height="16"
      viewBox="0 0 18 18"
      fill="none"
      stroke="currentColor"
      strokeWidth="1.5"
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
    >
      <path d="M15 9a6 6 0 1 1-1.9-4.4" />
      <path d="M15.2 2.4v3.9h-3.9" />
    </svg>
  );
}
